// The metrics answer of a node's admin space: the node's build information as OpenMetrics text
// (version 1.0.0), sent gzip-compressed unless the query asks for plain text, and with or
// without its descriptor lines. Private to the library.
//  - metrics (handlers.hpp): the handler; it answers on its base key, the node's own metrics
//    key, whatever the query's id chunk.
//  - metrics_text: the four lines ("# HELP", "# TYPE", the build-info sample, "# EOF").
//  - without_descriptors: the lines not starting with "#", then "# EOF".
//  - gzip_member: one gzip member of a text at level 1, with the fixed header
//    1F 8B 08 00 00 00 00 00 04 FF (no name, time 0, fastest, operating system unknown).
//  - metrics_reply: payload and encoding text for a query's parameters ("descriptors",
//    "compression", each acting only on the exact text "false").
// Thread safety: pure functions.
#pragma once

#include <qurel/protocol/parameters.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::adminspace {

// The encoding text of an uncompressed answer (58 bytes).
inline constexpr std::string_view kOpenMetricsEncoding = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The four LF-ended lines; `version` is inserted as it stands (it holds no quote).
std::string metrics_text(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, std::string_view version);

// Every LF-ended piece of `text` (a last piece without LF counts too) that does not start
// with "#", then "# EOF" and LF.
std::string without_descriptors(std::string_view text);

// `text` as one gzip member. A compressor failure is a broken invariant (the process stops).
std::vector<std::uint8_t> gzip_member(std::string_view text);

struct MetricsReply {
  std::vector<std::uint8_t> payload;
  // kOpenMetricsEncoding, followed by ";content-encoding=gzip" when compressed.
  std::string encoding;
};

MetricsReply metrics_reply(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, std::string_view version,
                           const protocol::Parameters& parameters);

}  // namespace qurel::adminspace
