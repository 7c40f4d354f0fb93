// Push: a put or a delete travelling toward subscribers: the wire expression, the QoS byte,
// an optional network-level timestamp, the routing context and the body.
// Copies share the payload and attachment slices. Thread safety: a value type.
#pragma once

#include <qurel/message/node_id_type.hpp>
#include <qurel/message/push_body.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <optional>

namespace qurel::message {

struct Push {
  WireExpr wire_expr;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  NodeIdType ext_nodeid;
  PushBody payload;

  friend bool operator==(const Push&, const Push&) = default;
};

}  // namespace qurel::message
