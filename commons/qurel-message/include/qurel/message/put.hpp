// Put: the body that carries a value (in a Push, or in a Reply): optional timestamp, encoding,
// optional source info, the shared-memory marker (the payload's slices of the shared-memory
// kind travel as references), optional attachment, the unknown extensions it arrived with
// (kept so that a node forwarding it passes them on), and the payload.
// Copies share the payload and attachment slices: only reference counts change.
// Thread safety: a value type.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/encoding.hpp>
#include <qurel/message/qext_unknown.hpp>
#include <qurel/message/source_info.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <optional>
#include <vector>

namespace qurel::message {

struct Put {
  std::optional<protocol::Timestamp> timestamp;
  Encoding encoding;
  std::optional<SourceInfoType> ext_sinfo;
  bool ext_shm = false;
  std::optional<buffers::QBuf> ext_attachment;
  std::vector<QExtUnknown> ext_unknown;
  buffers::QBuf payload;

  friend bool operator==(const Put&, const Put&) = default;
};

}  // namespace qurel::message
