// Err: a failed answer to a query, inside a Response: encoding, optional source info, the
// shared-memory marker, the unknown extensions it arrived with, and the error payload.
// Thread safety: a value type; copies share the payload's slices.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/encoding.hpp>
#include <qurel/message/qext_unknown.hpp>
#include <qurel/message/source_info.hpp>

#include <optional>
#include <vector>

namespace qurel::message {

struct Err {
  Encoding encoding;
  std::optional<SourceInfoType> ext_sinfo;
  bool ext_shm = false;
  std::vector<QExtUnknown> ext_unknown;
  buffers::QBuf payload;

  friend bool operator==(const Err&, const Err&) = default;
};

}  // namespace qurel::message
