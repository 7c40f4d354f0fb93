// Push: a put or a delete travelling toward subscribers: the wire expression, the QoS byte,
// an optional network-level timestamp, the routing context and the body.
// Copies share the payload and attachment slices. Thread safety: a value type.
#pragma once

#include <qurel/protocol/node_id_type.hpp>
#include <qurel/protocol/push_body.hpp>
#include <qurel/protocol/qos_type.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/protocol/wire_expr.hpp>

#include <optional>

namespace qurel::protocol {

struct Push {
  WireExpr wire_expr;
  QoSType ext_qos;
  std::optional<Timestamp> ext_tstamp;
  NodeIdType ext_nodeid;
  PushBody payload;

  friend bool operator==(const Push&, const Push&) = default;
};

}  // namespace qurel::protocol
