// Reply: a successful answer to a query, inside a Response: a consolidation value, the
// unknown extensions it arrived with, and a Put or Del body.
// Thread safety: a value type.
#pragma once

#include <qurel/protocol/push_body.hpp>
#include <qurel/protocol/qext_unknown.hpp>
#include <qurel/protocol/query_target.hpp>

#include <vector>

namespace qurel::protocol {

struct Reply {
  ConsolidationMode consolidation = kDefaultConsolidation;
  std::vector<QExtUnknown> ext_unknown;
  PushBody payload;

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace qurel::protocol
