// Timed: a timer action. The owner of a timer awaits run() when the timer fires (a query's
// or an interest's timeout, for instance); run() does the action's whole work.
#pragma once

#include <qurel/asio/asio.hpp>

namespace qurel::task {

class Timed {
 public:
  virtual ~Timed() = default;
  virtual asio::awaitable<void> run() = 0;
};

}  // namespace qurel::task
