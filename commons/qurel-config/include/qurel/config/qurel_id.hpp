// QurelId: a node identifier as the configuration names it (the root "id", the "qids"
// lists of access-control subjects and QoS-overwrite rules, link weights). It holds one
// QurelIdProto and reads, writes, prints and displays as its lower-case hex text; its
// codec is codec::Id (wrappers.hpp).
// Thread safety: a plain value.
#pragma once

#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <fmt/core.h>

namespace qurel::config {

struct QurelId {
  protocol::QurelIdProto id;

  // A key expression of one chunk: the hex text.
  OwnedKeyExpr into_keyexpr() const;

  friend bool operator==(const QurelId&, const QurelId&) = default;
  friend auto operator<=>(const QurelId&, const QurelId&) = default;
};

}  // namespace qurel::config

template <>
struct fmt::formatter<qurel::config::QurelId> : fmt::formatter<qurel::protocol::QurelIdProto> {
  template <class FormatContext>
  auto format(const qurel::config::QurelId& v, FormatContext& ctx) const {
    return fmt::formatter<qurel::protocol::QurelIdProto>::format(v.id, ctx);
  }
};
