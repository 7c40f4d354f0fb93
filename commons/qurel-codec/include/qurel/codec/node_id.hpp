// Node ids on the wire: the id's significant bytes (16 minus its leading zero bytes, least
// significant first), behind a length in one of two forms:
//  - a varint length 1..16 (cookies, link-state lists): write_node_id / read_node_id;
//  - a 4-bit field holding length - 1, packed by the message with other bits (Init
//    messages): node_id_len_nibble, then write_node_id_bytes / read_node_id_bytes.
// A reader fails on a length of 0 or above 16 and on the all-zero id.
#pragma once

#include <qurel/codec/qurel080.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::codec {

// (size - 1) << 4: the length nibble in bits 4-7 of a header byte.
inline std::uint8_t node_id_len_nibble(const protocol::QurelIdProto& id) {
  return static_cast<std::uint8_t>((id.size() - 1) << 4);
}
// The length carried by bits 4-7 of `byte` (1 to 16).
constexpr std::size_t node_id_len_from_nibble(std::uint8_t byte) { return (byte >> 4) + 1u; }

template <ByteWriter W>
WriteResult write_node_id_bytes(W& w, const protocol::QurelIdProto& id) {
  return w.write_exact(id.significant_bytes());
}

// Reads an id of `len` significant bytes. Fails (consuming nothing) for a length of 0 or
// above 16, too few bytes, or the all-zero id.
template <ByteReader R>
ReadResult<protocol::QurelIdProto> read_node_id_bytes(R& r, std::size_t len) {
  if (len == 0 || len > protocol::QurelIdProto::kMaxSize) return didnt_read();
  auto mark = r.mark();
  std::array<std::uint8_t, protocol::QurelIdProto::kMaxSize> bytes{};
  if (!r.read_exact(std::span(bytes.data(), len))) return didnt_read();
  auto id = protocol::QurelIdProto::try_from(std::span<const std::uint8_t>(bytes.data(), len));
  if (!id) {
    r.rewind(mark);
    return didnt_read();
  }
  return *id;
}

template <ByteWriter W>
WriteResult write_node_id(W& w, const protocol::QurelIdProto& id) {
  auto bytes = id.significant_bytes();
  if (w.remaining() < 1 + bytes.size()) return didnt_write();
  if (!Qurel080::write_varint(w, bytes.size())) return didnt_write();
  return w.write_exact(bytes);
}

template <ByteReader R>
ReadResult<protocol::QurelIdProto> read_node_id(R& r) {
  auto mark = r.mark();
  auto len = Qurel080::read_varint(r);
  if (len && *len <= protocol::QurelIdProto::kMaxSize) {
    auto id = read_node_id_bytes(r, static_cast<std::size_t>(*len));
    if (id) return *id;
  }
  r.rewind(mark);
  return didnt_read();
}

}  // namespace qurel::codec
