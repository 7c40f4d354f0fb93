// Wire forms shared by the network and data messages:
//  - Timestamp: varint NTP64 time, then the clock's node id (varint-length form, node_id.hpp);
//  - Encoding: varint (id << 1 | S); when S is set, a varint length and the schema bytes.
//    An id above 0xFFFF fails the read. The schema is read as a slice of the input.
// Readers fail with DidntRead, leaving the reader where it was; writers fail with DidntWrite.
#pragma once

#include <qurel/codec/node_id.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>
#include <qurel/message/encoding.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <cstddef>
#include <cstdint>

namespace qurel::codec {

// Bytes of the varint-length form of a node id (1..16 bytes fit in a one-byte length).
inline std::size_t node_id_wire_len(const protocol::QurelIdProto& id) { return 1 + id.size(); }

inline std::size_t timestamp_wire_len(const protocol::Timestamp& ts) {
  return Qurel080::varint_len(ts.time.as_u64()) + node_id_wire_len(ts.id);
}

template <ByteWriter W>
WriteResult write_timestamp(W& w, const protocol::Timestamp& ts) {
  if (w.remaining() < timestamp_wire_len(ts)) return didnt_write();
  if (!Qurel080::write_varint(w, ts.time.as_u64())) return didnt_write();
  return write_node_id(w, ts.id);
}

template <ByteReader R>
ReadResult<protocol::Timestamp> read_timestamp(R& r) {
  auto mark = r.mark();
  auto time = Qurel080::read_varint(r);
  if (time) {
    auto id = read_node_id(r);
    if (id) return protocol::Timestamp{protocol::NTP64(*time), *id};
  }
  r.rewind(mark);
  return didnt_read();
}

inline std::size_t encoding_wire_len(const message::Encoding& e) {
  const std::uint64_t head = (std::uint64_t{e.id} << 1) | (e.schema ? 1 : 0);
  std::size_t n = Qurel080::varint_len(head);
  if (e.schema) n += Qurel080::varint_len(e.schema->len()) + e.schema->len();
  return n;
}

template <ByteWriter W>
WriteResult write_encoding(W& w, const message::Encoding& e) {
  if (w.remaining() < encoding_wire_len(e)) return didnt_write();
  const std::uint64_t head = (std::uint64_t{e.id} << 1) | (e.schema ? 1 : 0);
  if (!Qurel080::write_varint(w, head)) return didnt_write();
  if (e.schema) return Qurel080::write_bytes(w, e.schema->bytes());
  return {};
}

template <ByteReader R>
ReadResult<message::Encoding> read_encoding(R& r) {
  auto mark = r.mark();
  auto head = Qurel080::read_varint(r);
  if (head && (*head >> 1) <= 0xFFFF) {
    message::Encoding e{static_cast<std::uint16_t>(*head >> 1), std::nullopt};
    if ((*head & 1) == 0) return e;
    auto schema = Qurel080::read_bytes_slice(r);
    if (schema) {
      e.schema = std::move(*schema);
      return e;
    }
  }
  r.rewind(mark);
  return didnt_read();
}

}  // namespace qurel::codec
