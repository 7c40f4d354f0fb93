// SourceInfoType: where a put, delete, query or error comes from: the source entity (node id
// and 32-bit entity id) and the source's sequence number.
// Thread safety: a plain value type.
#pragma once

#include <qurel/protocol/entity_global_id.hpp>

#include <cstdint>

namespace qurel::message {

struct SourceInfoType {
  protocol::EntityGlobalIdProto id;
  std::uint32_t sn = 0;

  friend bool operator==(const SourceInfoType&, const SourceInfoType&) = default;
};

}  // namespace qurel::message
