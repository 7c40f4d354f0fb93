// The session side of liveliness gets: the record of a pending one. Private to the library.
#pragma once

#include <qurel/api/query.hpp>

#include <chrono>

namespace qurel {

struct LivelinessQueryState {
  // Every token answer goes to it; its last copy going ends the get's stream.
  Callback<Reply> callback;
  // The deadline queued for this get.
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace qurel
