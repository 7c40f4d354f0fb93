// Declare: one declaration: an optional interest id (set when it answers that interest,
// absent for a spontaneous declaration), QoS byte (0x08 for the declarations routing and
// sessions make), optional timestamp, routing context, and the body (DeclareBody), one of
// nine kinds in this order: DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber,
// UndeclareSubscriber, DeclareQueryable, UndeclareQueryable, DeclareToken, UndeclareToken,
// DeclareFinal (the end of the answers to an interest).
// An undeclaration names the entity by id; its `ext_wire_expr` may also carry the key, or be
// empty (test it with WireExpr::is_empty(), which ignores the mapping).
// Thread safety: value types.
#pragma once

#include <qurel/message/interest.hpp>
#include <qurel/message/node_id_type.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/queryable_info.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <cstdint>
#include <optional>
#include <variant>

namespace qurel::message {

using EntityId = std::uint32_t;

struct DeclareKeyExpr {
  ExprId id = 0;
  WireExpr wire_expr;
  friend bool operator==(const DeclareKeyExpr&, const DeclareKeyExpr&) = default;
};

struct UndeclareKeyExpr {
  ExprId id = 0;
  friend bool operator==(const UndeclareKeyExpr&, const UndeclareKeyExpr&) = default;
};

struct DeclareSubscriber {
  EntityId id = 0;
  WireExpr wire_expr;
  friend bool operator==(const DeclareSubscriber&, const DeclareSubscriber&) = default;
};

struct UndeclareSubscriber {
  EntityId id = 0;
  WireExpr ext_wire_expr;
  friend bool operator==(const UndeclareSubscriber&, const UndeclareSubscriber&) = default;
};

struct DeclareQueryable {
  EntityId id = 0;
  WireExpr wire_expr;
  QueryableInfoType ext_info;
  friend bool operator==(const DeclareQueryable&, const DeclareQueryable&) = default;
};

struct UndeclareQueryable {
  EntityId id = 0;
  WireExpr ext_wire_expr;
  friend bool operator==(const UndeclareQueryable&, const UndeclareQueryable&) = default;
};

struct DeclareToken {
  EntityId id = 0;
  WireExpr wire_expr;
  friend bool operator==(const DeclareToken&, const DeclareToken&) = default;
};

struct UndeclareToken {
  EntityId id = 0;
  WireExpr ext_wire_expr;
  friend bool operator==(const UndeclareToken&, const UndeclareToken&) = default;
};

struct DeclareFinal {
  friend bool operator==(const DeclareFinal&, const DeclareFinal&) = default;
};

using DeclareBody = std::variant<DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber,
                                 DeclareQueryable, UndeclareQueryable, DeclareToken, UndeclareToken, DeclareFinal>;

struct Declare {
  std::optional<InterestId> interest_id;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;
  NodeIdType ext_nodeid;
  DeclareBody body;

  friend bool operator==(const Declare&, const Declare&) = default;
};

}  // namespace qurel::message
