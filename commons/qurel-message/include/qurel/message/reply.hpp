// Reply: a successful answer to a query, inside a Response: a consolidation value, the
// unknown extensions it arrived with, and a Put or Del body.
// Thread safety: a value type.
#pragma once

#include <qurel/message/push_body.hpp>
#include <qurel/message/qext_unknown.hpp>
#include <qurel/message/query_target.hpp>

#include <vector>

namespace qurel::message {

struct Reply {
  ConsolidationMode consolidation = kDefaultConsolidation;
  std::vector<QExtUnknown> ext_unknown;
  PushBody payload;

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace qurel::message
