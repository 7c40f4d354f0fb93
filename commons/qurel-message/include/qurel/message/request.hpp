// Request: a query travelling toward queryables: the request id (chosen by the sender, unique
// per face), the wire expression, QoS byte, optional timestamp, routing context, the target,
// an optional budget, an optional timeout (absent: the receiver's default query timeout
// applies) and the body, whose only kind is a Query.
// Thread safety: a value type.
#pragma once

#include <qurel/message/node_id_type.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/query.hpp>
#include <qurel/message/query_target.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace qurel::message {

using RequestId = std::uint32_t;

// The body of a Request: a query is its only kind.
using RequestBody = Query;

struct Request {
  RequestId id = 0;
  WireExpr wire_expr;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  NodeIdType ext_nodeid;
  QueryTarget ext_target = kDefaultQueryTarget;
  std::optional<std::uint32_t> ext_budget;
  // Milliseconds: the unit the timeout travels in.
  std::optional<std::chrono::milliseconds> ext_timeout;
  RequestBody payload;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace qurel::message
