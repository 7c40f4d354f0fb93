// Response: one answer to a Request, addressed by the request id `rid`: the wire expression
// of the answer, its body (a Reply or an Err), QoS byte, optional timestamp and the optional
// id of the responding entity.
// Thread safety: a value type.
#pragma once

#include <qurel/protocol/entity_global_id.hpp>
#include <qurel/protocol/err.hpp>
#include <qurel/protocol/qos_type.hpp>
#include <qurel/protocol/reply.hpp>
#include <qurel/protocol/request.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/protocol/wire_expr.hpp>

#include <optional>
#include <variant>

namespace qurel::protocol {

using ResponseBody = std::variant<Reply, Err>;

struct Response {
  RequestId rid = 0;
  WireExpr wire_expr;
  ResponseBody payload;
  QoSType ext_qos;
  std::optional<Timestamp> ext_tstamp;
  std::optional<EntityGlobalIdProto> ext_respid;

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace qurel::protocol
