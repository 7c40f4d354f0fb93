// Reading and writing message extensions (see qext_unknown.hpp for the wire form).
// A chain of extensions follows a message's fixed fields when its header has the flag 0x80;
// each extension but the last has its own bit 0x80 set. Writers put the present extensions
// in field order; readers accept any order, a later copy replacing an earlier one, skip an
// extension they do not know (debug log) and refuse the whole message when an unknown one is
// mandatory.
// Errors: DidntRead for a truncated or malformed extension (the reader is left where it was),
// DidntWrite when the writer is full or an extension's body does not match its encoding.
#pragma once

#include <qurel/codec/qext_unknown.hpp>
#include <qurel/codec/qurel080.hpp>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::codec {

namespace detail {
// Logs at debug level that an unknown, non-mandatory extension of `message` was skipped.
void log_skipped_extension(std::uint8_t header, std::string_view message);
}  // namespace detail

struct ReadExtension {
  QExtUnknown ext;
  bool more;  // another extension follows
};

template <ByteWriter W>
WriteResult write_extension(W& w, const QExtUnknown& ext, bool more) {
  if ((ext.header & kExtMore) != 0 || !ext.body_matches_encoding()) return didnt_write();
  const std::uint8_t header = more ? static_cast<std::uint8_t>(ext.header | kExtMore) : ext.header;
  if (const auto* v = std::get_if<std::uint64_t>(&ext.body)) {
    if (w.remaining() < 1 + Qurel080::varint_len(*v)) return didnt_write();
    if (!w.write_u8(header)) return didnt_write();
    return Qurel080::write_varint(w, *v);
  }
  if (const auto* buf = std::get_if<buffers::QBuf>(&ext.body)) {
    const std::size_t len = buf->len();
    if (w.remaining() < 1 + Qurel080::varint_len(len) + len) return didnt_write();
    if (!w.write_u8(header)) return didnt_write();
    return Qurel080::write_qbuf(w, *buf);
  }
  return w.write_u8(header);
}

template <ByteReader R>
ReadResult<ReadExtension> read_extension(R& r) {
  auto mark = r.mark();
  auto header = r.read_u8();
  if (!header) return didnt_read();
  ReadExtension out{QExtUnknown{static_cast<std::uint8_t>(*header & ~kExtMore), {}}, (*header & kExtMore) != 0};
  switch (*header & kExtEncodingMask) {
    case kExtUnit:
      return out;
    case kExtQ64: {
      auto v = Qurel080::read_varint(r);
      if (!v) break;
      out.ext.body = *v;
      return out;
    }
    case kExtQBuf: {
      auto buf = Qurel080::read_qbuf(r);
      if (!buf) break;
      out.ext.body = std::move(*buf);
      return out;
    }
    default:
      break;  // 0x60: no body is defined for it, so nothing after it can be found
  }
  r.rewind(mark);
  return didnt_read();
}

// Writes `exts` as one chain (the more bit on all but the last).
template <ByteWriter W>
WriteResult write_extensions(W& w, const std::vector<QExtUnknown>& exts) {
  for (std::size_t i = 0; i < exts.size(); ++i) {
    if (!write_extension(w, exts[i], i + 1 < exts.size())) return didnt_write();
  }
  return {};
}

// Reads extensions until one without the more bit. Nothing to read gives an empty list;
// bytes after the last extension are left unread.
template <ByteReader R>
ReadResult<std::vector<QExtUnknown>> read_extensions(R& r) {
  std::vector<QExtUnknown> out;
  if (r.remaining() == 0) return out;
  auto mark = r.mark();
  for (;;) {
    auto one = read_extension(r);
    if (!one) {
      r.rewind(mark);
      return didnt_read();
    }
    out.push_back(std::move(one->ext));
    if (!one->more) return out;
  }
}

// Skips an extension the caller does not know: fine (logged) unless it is mandatory.
inline ReadResult<void> skip_unknown_extension(const QExtUnknown& ext, std::string_view message) {
  if (ext.is_mandatory()) return didnt_read();
  detail::log_skipped_extension(ext.header, message);
  return {};
}

// Reads the chain of extensions of `message`, handing each to on_ext(QExtUnknown&&) (it may move from it), which
// answers ReadResult<bool>: true when it took the extension, false when it does not know it
// (then it is skipped, or the read fails when it is mandatory), or an error to fail the read.
// The handler may have kept extensions read before a failure.
template <ByteReader R, class OnExt>
ReadResult<void> read_extension_chain(R& r, std::string_view message, OnExt&& on_ext) {
  auto mark = r.mark();
  for (;;) {
    auto one = read_extension(r);
    if (!one) break;
    const QExtUnknown header_only{one->ext.header, {}};
    ReadResult<bool> taken = on_ext(std::move(one->ext));
    if (!taken) break;
    if (!*taken && !skip_unknown_extension(header_only, message)) break;
    if (!one->more) return {};
  }
  r.rewind(mark);
  return didnt_read();
}

}  // namespace qurel::codec
