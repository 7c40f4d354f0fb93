#include "adminspace/metrics.hpp"

#include <qurel/net/runtime/runtime.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <climits>
#include <zlib.h>

#include "adminspace/adminspace.hpp"
#include "adminspace/handlers.hpp"
#include "adminspace/local_data.hpp"
#include "adminspace/replies.hpp"

namespace qurel::adminspace {

std::string metrics_text(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, std::string_view version) {
  return fmt::format(
      "# HELP qurel_build Qurel build version.\n"
      "# TYPE qurel_build info\n"
      "qurel_build_info{{local_id=\"{}\",local_whatami=\"{}\",version=\"{}\"}} 1\n"
      "# EOF\n",
      qid, whatami, version);
}

std::string without_descriptors(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view piece = text.substr(0, end);
    if (piece.front() != '#') out.append(piece);
    text.remove_prefix(end);
  }
  out.append("# EOF\n");
  return out;
}

std::vector<std::uint8_t> gzip_member(std::string_view text) {
  QUREL_ASSERT(text.size() <= UINT_MAX, "a metrics text fits one deflate call");
  z_stream stream{};
  // Window bits 15 + 16: a gzip wrapper instead of zlib's.
  QUREL_ASSERT(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
               "the gzip compressor initialises");
  gz_header header{};
  header.time = 0;
  header.os = 255;
  QUREL_ASSERT(deflateSetHeader(&stream, &header) == Z_OK, "the gzip header is accepted");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(text.size())));
  // zlib's input pointer is not const, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int finished = deflate(&stream, Z_FINISH);
  const std::size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  QUREL_ASSERT(finished == Z_STREAM_END, "deflateBound leaves room for the whole gzip member");
  out.resize(written);
  return out;
}

MetricsReply metrics_reply(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami, std::string_view version,
                           const protocol::Parameters& parameters) {
  std::string text = metrics_text(qid, whatami, version);
  if (parameters.get("descriptors") == "false") text = without_descriptors(text);
  MetricsReply reply{.payload = {}, .encoding = std::string(kOpenMetricsEncoding)};
  if (parameters.get("compression") == "false") {
    reply.payload.assign(text.begin(), text.end());
  } else {
    reply.payload = gzip_member(text);
    reply.encoding.append(";content-encoding=gzip");
  }
  return reply;
}

void metrics(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  MetricsReply reply = metrics_reply(runtime->qid(), runtime->whatami(), long_version(), query.parameters());
  send_reply(query, KeyExpr(base), std::move(reply.payload), Encoding::from(reply.encoding));
}

}  // namespace qurel::adminspace
