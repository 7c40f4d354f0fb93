// QExtUnit, QExtQ64, QExtQBuf: typed extensions of one header byte (id, mandatory bit and
// encoding): no body, one varint, one length-prefixed payload. try_from accepts a generic
// extension only when its header byte is exactly this one (mandatory bit included) and its
// body is of the matching kind.
#pragma once

#include <qurel/codec/extensions.hpp>
#include <qurel/codec/qext_unknown.hpp>

#include <cstdint>
#include <utility>
#include <variant>

namespace qurel::codec {

template <std::uint8_t Id, bool Mandatory = false>
struct QExtUnit {
  static_assert(Id <= kExtIdMask, "an extension id has 4 bits");
  static constexpr std::uint8_t kHeader = Id | (Mandatory ? kExtMandatory : 0) | kExtUnit;

  static ReadResult<QExtUnit> try_from(const QExtUnknown& ext) {
    if (ext.header != kHeader || !std::holds_alternative<std::monostate>(ext.body)) return didnt_read();
    return QExtUnit{};
  }
  QExtUnknown to_unknown() const { return {kHeader, std::monostate{}}; }
  template <ByteWriter W>
  WriteResult write(W& w, bool more) const {
    return w.write_u8(more ? static_cast<std::uint8_t>(kHeader | kExtMore) : kHeader);
  }

  friend bool operator==(const QExtUnit&, const QExtUnit&) = default;
};

template <std::uint8_t Id, bool Mandatory = false>
struct QExtQ64 {
  static_assert(Id <= kExtIdMask, "an extension id has 4 bits");
  static constexpr std::uint8_t kHeader = Id | (Mandatory ? kExtMandatory : 0) | kExtQ64;

  std::uint64_t value = 0;

  static ReadResult<QExtQ64> try_from(const QExtUnknown& ext) {
    const auto* v = std::get_if<std::uint64_t>(&ext.body);
    if (ext.header != kHeader || v == nullptr) return didnt_read();
    return QExtQ64{*v};
  }
  QExtUnknown to_unknown() const { return {kHeader, value}; }
  template <ByteWriter W>
  WriteResult write(W& w, bool more) const {
    if (w.remaining() < 1 + Qurel080::varint_len(value)) return didnt_write();
    if (!w.write_u8(more ? static_cast<std::uint8_t>(kHeader | kExtMore) : kHeader)) return didnt_write();
    return Qurel080::write_varint(w, value);
  }

  friend bool operator==(const QExtQ64&, const QExtQ64&) = default;
};

template <std::uint8_t Id, bool Mandatory = false>
struct QExtQBuf {
  static_assert(Id <= kExtIdMask, "an extension id has 4 bits");
  static constexpr std::uint8_t kHeader = Id | (Mandatory ? kExtMandatory : 0) | kExtQBuf;

  buffers::QBuf value;

  static ReadResult<QExtQBuf> try_from(const QExtUnknown& ext) {
    const auto* v = std::get_if<buffers::QBuf>(&ext.body);
    if (ext.header != kHeader || v == nullptr) return didnt_read();
    return QExtQBuf{*v};
  }
  QExtUnknown to_unknown() const { return {kHeader, value}; }
  template <ByteWriter W>
  WriteResult write(W& w, bool more) const {
    const std::size_t len = value.len();
    if (w.remaining() < 1 + Qurel080::varint_len(len) + len) return didnt_write();
    if (!w.write_u8(more ? static_cast<std::uint8_t>(kHeader | kExtMore) : kHeader)) return didnt_write();
    return Qurel080::write_qbuf(w, value);
  }

  friend bool operator==(const QExtQBuf&, const QExtQBuf&) = default;
};

}  // namespace qurel::codec
