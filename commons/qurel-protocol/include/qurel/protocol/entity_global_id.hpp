// EntityGlobalIdProto: a node id and a 32-bit entity id naming one entity (publisher,
// queryable, ...) across the system: the source of a sample, the responder of a reply.
// Display "{node id}:{entity id}"; an optional one is shown with optional_debug().
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/qurel_id.hpp>

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qurel::protocol {

struct EntityGlobalIdProto {
  QurelIdProto qid;
  std::uint32_t eid = 0;

  friend bool operator==(const EntityGlobalIdProto&, const EntityGlobalIdProto&) = default;
  friend std::strong_ordering operator<=>(const EntityGlobalIdProto&, const EntityGlobalIdProto&) = default;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::EntityGlobalIdProto> {
  std::size_t operator()(const qurel::protocol::EntityGlobalIdProto& e) const noexcept {
    return std::hash<qurel::protocol::QurelIdProto>()(e.qid) * 31 + e.eid;
  }
};

template <>
struct fmt::formatter<qurel::protocol::EntityGlobalIdProto> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::EntityGlobalIdProto& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("{}:{}", e.qid, e.eid), ctx);
  }
};
