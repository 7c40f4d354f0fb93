// Del: the body that deletes (in a Push, or in a Reply): optional timestamp, optional source
// info, optional attachment and the unknown extensions it arrived with. No payload.
// Copies share the attachment slices. Thread safety: a value type.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/qext_unknown.hpp>
#include <qurel/message/source_info.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <optional>
#include <vector>

namespace qurel::message {

struct Del {
  std::optional<protocol::Timestamp> timestamp;
  std::optional<SourceInfoType> ext_sinfo;
  std::optional<buffers::QBuf> ext_attachment;
  std::vector<QExtUnknown> ext_unknown;

  friend bool operator==(const Del&, const Del&) = default;
};

}  // namespace qurel::message
