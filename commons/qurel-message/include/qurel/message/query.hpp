// Query: the body of a Request: the consolidation mode, the parameters text, optional source
// info, an optional body (QueryBodyType: encoding, payload, and the payload's own
// shared-memory marker), optional attachment and the unknown extensions it arrived with.
// A receiver may move the body and the attachment out. Thread safety: a value type.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/encoding.hpp>
#include <qurel/message/qext_unknown.hpp>
#include <qurel/message/query_target.hpp>
#include <qurel/message/source_info.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qurel::message {

struct QueryBodyType {
  Encoding encoding;
  bool ext_shm = false;
  buffers::QBuf payload;

  friend bool operator==(const QueryBodyType&, const QueryBodyType&) = default;
};

struct Query {
  ConsolidationMode consolidation = kDefaultConsolidation;
  std::string parameters;
  std::optional<SourceInfoType> ext_sinfo;
  std::optional<QueryBodyType> ext_body;
  std::optional<buffers::QBuf> ext_attachment;
  std::vector<QExtUnknown> ext_unknown;

  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace qurel::message
