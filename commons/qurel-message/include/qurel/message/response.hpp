// Response: one answer to a Request, addressed by the request id `rid`: the wire expression
// of the answer, its body (a Reply or an Err), QoS byte, optional timestamp and the optional
// id of the responding entity.
// Thread safety: a value type.
#pragma once

#include <qurel/message/err.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/reply.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/protocol/entity_global_id.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <optional>
#include <variant>

namespace qurel::message {

using ResponseBody = std::variant<Reply, Err>;

struct Response {
  RequestId rid = 0;
  WireExpr wire_expr;
  ResponseBody payload;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  std::optional<protocol::EntityGlobalIdProto> ext_respid;

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace qurel::message
