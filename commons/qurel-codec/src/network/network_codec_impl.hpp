// The network-message codec as templates over the reader and writer kinds; network_codec.cpp
// instantiates them for the writers and readers the public header names.
// Writers below may leave a partial message behind on failure: the entry points rewind.
// Readers below may leave the reader advanced on failure: the entry points rewind.
#pragma once

#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/span_writer.hpp>
#include <qurel/codec/common_forms.hpp>
#include <qurel/codec/extensions.hpp>
#include <qurel/codec/message_header.hpp>
#include <qurel/codec/network_ids.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>
#include <qurel/codec/shm_ref_commits.hpp>
#include <qurel/message/network_message.hpp>

#include "network/slice_cursor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::codec::net {

using namespace qurel::protocol;
using namespace qurel::message;
using buffers::QBufReader;
using buffers::QSliceKind;

// ---------------------------------------------------------------------------------------------
// Writing helpers

// Counts down the extensions still to write, so each knows whether another follows.
class ExtSeq {
 public:
  explicit ExtSeq(std::size_t count) : left_(count) {}
  bool any() const { return left_ != 0; }
  bool next_more() { return --left_ != 0; }

 private:
  std::size_t left_;
};

inline std::uint8_t more_bit(bool more) { return more ? kExtMore : 0; }

template <ByteWriter W>
WriteResult write_ext_q64(W& w, std::uint8_t header, std::uint64_t value, bool more) {
  if (w.remaining() < 1 + Qurel080::varint_len(value)) return didnt_write();
  if (!w.write_u8(static_cast<std::uint8_t>(header | more_bit(more)))) return didnt_write();
  return Qurel080::write_varint(w, value);
}

// The header and length of a QBuf extension whose body of `len` bytes the caller writes next.
template <ByteWriter W>
WriteResult write_ext_qbuf_head(W& w, std::uint8_t header, std::size_t len, bool more) {
  if (w.remaining() < 1 + Qurel080::varint_len(len) + len) return didnt_write();
  if (!w.write_u8(static_cast<std::uint8_t>(header | more_bit(more)))) return didnt_write();
  return Qurel080::write_varint(w, len);
}

// `suffix` is we.suffix(), which a caller that needs it twice asks once.
inline std::uint8_t wire_expr_flags(const WireExpr& we, std::string_view suffix) {
  return static_cast<std::uint8_t>((suffix.empty() ? 0 : netflag::kN) |
                                   (we.mapping() == Mapping::Sender ? netflag::kM : 0));
}
inline std::uint8_t wire_expr_flags(const WireExpr& we) { return wire_expr_flags(we, we.suffix()); }

// Scope, then the suffix when there is one (the N flag says so).
template <ByteWriter W>
WriteResult write_wire_expr_fields(W& w, const WireExpr& we, std::string_view suffix) {
  if (!Qurel080::write_varint(w, we.scope())) return didnt_write();
  if (!suffix.empty()) return Qurel080::write_str(w, suffix);
  return {};
}
template <ByteWriter W>
WriteResult write_wire_expr_fields(W& w, const WireExpr& we) {
  return write_wire_expr_fields(w, we, we.suffix());
}

inline std::size_t wire_expr_fields_len(const WireExpr& we) {
  std::size_t n = Qurel080::varint_len(we.scope());
  if (we.has_suffix()) n += Qurel080::varint_len(we.suffix().size()) + we.suffix().size();
  return n;
}

inline bool has_qos(QoSType q) { return q != QoSType::default_qos(); }

template <ByteWriter W>
WriteResult write_ext_tstamp(W& w, const Timestamp& ts, bool more) {
  if (!write_ext_qbuf_head(w, netext::kTstamp, timestamp_wire_len(ts), more)) return didnt_write();
  return write_timestamp(w, ts);
}

// QoS, timestamp and (when `nodeid` is given) node id, in that order; the ones equal to their
// default are left out.
template <ByteWriter W>
WriteResult write_common_exts(W& w, ExtSeq& seq, QoSType qos, const std::optional<Timestamp>& ts,
                              const NodeIdType* nodeid) {
  if (has_qos(qos) && !write_ext_q64(w, netext::kQos, qos.as_u8(), seq.next_more())) return didnt_write();
  if (ts && !write_ext_tstamp(w, *ts, seq.next_more())) return didnt_write();
  if (nodeid != nullptr && !nodeid->is_default() &&
      !write_ext_q64(w, netext::kNodeId, nodeid->node_id, seq.next_more())) {
    return didnt_write();
  }
  return {};
}

inline std::size_t common_ext_count(QoSType qos, const std::optional<Timestamp>& ts, const NodeIdType* nodeid) {
  return (has_qos(qos) ? 1 : 0) + (ts ? 1 : 0) + (nodeid != nullptr && !nodeid->is_default() ? 1 : 0);
}

inline std::size_t entity_wire_len(const EntityGlobalIdProto& e) {
  return node_id_wire_len(e.qid) + Qurel080::varint_len(e.eid);
}

template <ByteWriter W>
WriteResult write_entity(W& w, const EntityGlobalIdProto& e) {
  if (!write_node_id(w, e.qid)) return didnt_write();
  return Qurel080::write_varint(w, e.eid);
}

template <ByteWriter W>
WriteResult write_ext_sinfo(W& w, const SourceInfoType& s, bool more) {
  if (!write_ext_qbuf_head(w, netext::kSourceInfo, entity_wire_len(s.id) + Qurel080::varint_len(s.sn), more)) {
    return didnt_write();
  }
  if (!write_entity(w, s.id)) return didnt_write();
  return Qurel080::write_varint(w, s.sn);
}

template <ByteWriter W>
WriteResult write_ext_attachment(W& w, const buffers::QBuf& att, bool more) {
  if (w.remaining() < 1) return didnt_write();
  if (!w.write_u8(static_cast<std::uint8_t>(netext::kAttachment | more_bit(more)))) return didnt_write();
  return Qurel080::write_qbuf(w, att);
}

template <ByteWriter W>
WriteResult write_ext_shm(W& w, bool more) {
  return w.write_u8(static_cast<std::uint8_t>(netext::kShm | more_bit(more)));
}

template <ByteWriter W>
WriteResult write_unknown_exts_of(W& w, ExtSeq& seq, const std::vector<QExtUnknown>& exts) {
  for (const auto& ext : exts) {
    if (!write_extension(w, ext, seq.next_more())) return didnt_write();
  }
  return {};
}

// The usual case, none, stays a test the caller inlines.
template <ByteWriter W>
WriteResult write_unknown_exts(W& w, ExtSeq& seq, const std::vector<QExtUnknown>& exts) {
  if (exts.empty()) return {};
  return write_unknown_exts_of(w, seq, exts);
}

// The reference bytes of a shared-memory slice: asked of its chunk when the slice lies in one
// (and then counted at commit), else the slice's own bytes (a reference received and passed
// on unmapped, whose count the original sender already made).
inline std::span<const std::uint8_t> shm_ref_bytes(const QSlice& s, buffers::ShmRefBytes& scratch,
                                                   const buffers::ShmReference** ref) {
  *ref = s.buffer() ? s.buffer()->shm_reference() : nullptr;
  if (*ref == nullptr) return s.bytes();
  scratch = (*ref)->reference_bytes();
  return scratch.bytes();
}

// A payload: length-prefixed bytes, or, when `shm` is set, the slice list: varint count, then
// per slice a kind byte and a length-prefixed body (the bytes, or the reference).
inline std::size_t payload_wire_len(const buffers::QBuf& payload, bool shm) {
  if (!shm) return Qurel080::varint_len(payload.len()) + payload.len();
  std::size_t n = Qurel080::varint_len(payload.slices().size());
  for (const auto& s : payload.slices()) {
    std::size_t body = s.len();
    if (s.kind() == QSliceKind::ShmPtr) {
      buffers::ShmRefBytes scratch;
      const buffers::ShmReference* ref = nullptr;
      body = shm_ref_bytes(s, scratch, &ref).size();
    }
    n += 1 + Qurel080::varint_len(body) + body;
  }
  return n;
}

template <ByteWriter W>
WriteResult write_payload(W& w, const buffers::QBuf& payload, bool shm, ShmRefCommits& commits) {
  if (!shm) return Qurel080::write_qbuf(w, payload);
  if (!Qurel080::write_varint(w, payload.slices().size())) return didnt_write();
  for (const auto& s : payload.slices()) {
    if (s.kind() == QSliceKind::ShmPtr) {
      buffers::ShmRefBytes scratch;
      const buffers::ShmReference* ref = nullptr;
      const auto bytes = shm_ref_bytes(s, scratch, &ref);
      if (!w.write_u8(kSliceKindShm) || !Qurel080::write_bytes(w, bytes)) return didnt_write();
      if (ref != nullptr) commits.add(s.buffer());
      continue;
    }
    if (w.remaining() < 1 + Qurel080::varint_len(s.len()) + s.len()) return didnt_write();
    if (!w.write_u8(kSliceKindRaw) || !Qurel080::write_varint(w, s.len()) || !w.write_slice(s)) return didnt_write();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Data bodies

// A Put's extensions, when it has any: out of line, so the usual Put without them stays short.
template <ByteWriter W>
[[gnu::noinline]] WriteResult write_put_exts(W& w, const Put& p) {
  ExtSeq seq((p.ext_sinfo ? 1 : 0) + (p.ext_shm ? 1 : 0) + (p.ext_attachment ? 1 : 0) + p.ext_unknown.size());
  if (p.ext_sinfo && !write_ext_sinfo(w, *p.ext_sinfo, seq.next_more())) return didnt_write();
  if (p.ext_shm && !write_ext_shm(w, seq.next_more())) return didnt_write();
  if (p.ext_attachment && !write_ext_attachment(w, *p.ext_attachment, seq.next_more())) return didnt_write();
  return write_unknown_exts(w, seq, p.ext_unknown);
}

template <ByteWriter W>
WriteResult write_put(W& w, const Put& p, ShmRefCommits& commits) {
  const bool has_exts = p.ext_sinfo || p.ext_shm || p.ext_attachment || !p.ext_unknown.empty();
  const bool has_encoding = !p.encoding.is_default();
  const std::uint8_t header = static_cast<std::uint8_t>(dataid::kPut | (p.timestamp ? netflag::kT : 0) |
                                                        (has_encoding ? netflag::kE : 0) |
                                                        (has_exts ? netflag::kX : 0));
  if (!w.write_u8(header)) return didnt_write();
  if (p.timestamp && !write_timestamp(w, *p.timestamp)) return didnt_write();
  if (has_encoding && !write_encoding(w, p.encoding)) return didnt_write();
  if (has_exts && !write_put_exts(w, p)) return didnt_write();
  return write_payload(w, p.payload, p.ext_shm, commits);
}

template <ByteWriter W>
WriteResult write_del(W& w, const Del& d) {
  ExtSeq seq((d.ext_sinfo ? 1 : 0) + (d.ext_attachment ? 1 : 0) + d.ext_unknown.size());
  std::uint8_t header = dataid::kDel;
  if (d.timestamp) header |= netflag::kT;
  if (seq.any()) header |= netflag::kX;
  if (!w.write_u8(header)) return didnt_write();
  if (d.timestamp && !write_timestamp(w, *d.timestamp)) return didnt_write();
  if (d.ext_sinfo && !write_ext_sinfo(w, *d.ext_sinfo, seq.next_more())) return didnt_write();
  if (d.ext_attachment && !write_ext_attachment(w, *d.ext_attachment, seq.next_more())) return didnt_write();
  return write_unknown_exts(w, seq, d.ext_unknown);
}

template <ByteWriter W>
WriteResult write_push_body(W& w, const PushBody& body, ShmRefCommits& commits) {
  if (const auto* p = std::get_if<Put>(&body)) return write_put(w, *p, commits);
  return write_del(w, std::get<Del>(body));
}

template <ByteWriter W>
WriteResult write_query(W& w, const Query& q, ShmRefCommits& commits) {
  const bool body_shm = q.ext_body && q.ext_body->ext_shm;
  ExtSeq seq((q.ext_sinfo ? 1 : 0) + (body_shm ? 1 : 0) + (q.ext_attachment ? 1 : 0) + (q.ext_body ? 1 : 0) +
             q.ext_unknown.size());
  std::uint8_t header = dataid::kQuery;
  if (q.consolidation != kDefaultConsolidation) header |= netflag::kC;
  if (!q.parameters.empty()) header |= netflag::kP;
  if (seq.any()) header |= netflag::kX;
  if (!w.write_u8(header)) return didnt_write();
  if (q.consolidation != kDefaultConsolidation && !w.write_u8(static_cast<std::uint8_t>(q.consolidation))) {
    return didnt_write();
  }
  if (!q.parameters.empty() && !Qurel080::write_str(w, q.parameters)) return didnt_write();
  if (q.ext_sinfo && !write_ext_sinfo(w, *q.ext_sinfo, seq.next_more())) return didnt_write();
  if (body_shm && !write_ext_shm(w, seq.next_more())) return didnt_write();
  if (q.ext_attachment && !write_ext_attachment(w, *q.ext_attachment, seq.next_more())) return didnt_write();
  if (q.ext_body) {
    const auto& b = *q.ext_body;
    const std::size_t len = encoding_wire_len(b.encoding) + payload_wire_len(b.payload, b.ext_shm);
    if (!write_ext_qbuf_head(w, netext::kQueryBody, len, seq.next_more())) return didnt_write();
    if (!write_encoding(w, b.encoding) || !write_payload(w, b.payload, b.ext_shm, commits)) return didnt_write();
  }
  return write_unknown_exts(w, seq, q.ext_unknown);
}

template <ByteWriter W>
WriteResult write_reply(W& w, const Reply& r, ShmRefCommits& commits) {
  ExtSeq seq(r.ext_unknown.size());
  std::uint8_t header = dataid::kReply;
  if (r.consolidation != kDefaultConsolidation) header |= netflag::kC;
  if (seq.any()) header |= netflag::kX;
  if (!w.write_u8(header)) return didnt_write();
  if (r.consolidation != kDefaultConsolidation && !w.write_u8(static_cast<std::uint8_t>(r.consolidation))) {
    return didnt_write();
  }
  if (!write_unknown_exts(w, seq, r.ext_unknown)) return didnt_write();
  return write_push_body(w, r.payload, commits);
}

template <ByteWriter W>
WriteResult write_err(W& w, const Err& e, ShmRefCommits& commits) {
  ExtSeq seq((e.ext_sinfo ? 1 : 0) + (e.ext_shm ? 1 : 0) + e.ext_unknown.size());
  std::uint8_t header = dataid::kErr;
  if (!e.encoding.is_default()) header |= netflag::kE;
  if (seq.any()) header |= netflag::kX;
  if (!w.write_u8(header)) return didnt_write();
  if (!e.encoding.is_default() && !write_encoding(w, e.encoding)) return didnt_write();
  if (e.ext_sinfo && !write_ext_sinfo(w, *e.ext_sinfo, seq.next_more())) return didnt_write();
  if (e.ext_shm && !write_ext_shm(w, seq.next_more())) return didnt_write();
  if (!write_unknown_exts(w, seq, e.ext_unknown)) return didnt_write();
  return write_payload(w, e.payload, e.ext_shm, commits);
}

// ---------------------------------------------------------------------------------------------
// Declaration bodies

template <ByteWriter W>
WriteResult write_decl_with_expr(W& w, std::uint8_t id, std::uint64_t entity, const WireExpr& we) {
  if (!w.write_u8(static_cast<std::uint8_t>(id | wire_expr_flags(we)))) return didnt_write();
  if (!Qurel080::write_varint(w, entity)) return didnt_write();
  return write_wire_expr_fields(w, we);
}

// An undeclaration: the id, then the wire expression as an extension unless it is empty with
// mapping Receiver (which is what its absence reads as).
template <ByteWriter W>
WriteResult write_undecl(W& w, std::uint8_t id, std::uint32_t entity, const WireExpr& we) {
  const bool has_ext = !(we.is_empty() && we.mapping() == Mapping::Receiver);
  if (!w.write_u8(static_cast<std::uint8_t>(id | (has_ext ? netflag::kX : 0)))) return didnt_write();
  if (!Qurel080::write_varint(w, entity)) return didnt_write();
  if (!has_ext) return {};
  if (!write_ext_qbuf_head(w, netext::kWireExpr, 1 + wire_expr_fields_len(we), false)) return didnt_write();
  const std::uint8_t flags = static_cast<std::uint8_t>((we.has_suffix() ? netext::kWireExprN : 0) |
                                                       (we.mapping() == Mapping::Sender ? netext::kWireExprM : 0));
  if (!w.write_u8(flags)) return didnt_write();
  return write_wire_expr_fields(w, we);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <ByteWriter W>
WriteResult write_declare_body(W& w, const DeclareBody& body) {
  return std::visit(
      Overloaded{
          [&](const DeclareKeyExpr& b) { return write_decl_with_expr(w, declid::kDeclareKeyExpr, b.id, b.wire_expr); },
          [&](const UndeclareKeyExpr& b) -> WriteResult {
            if (!w.write_u8(declid::kUndeclareKeyExpr)) return didnt_write();
            return Qurel080::write_varint(w, b.id);
          },
          [&](const DeclareSubscriber& b) {
            return write_decl_with_expr(w, declid::kDeclareSubscriber, b.id, b.wire_expr);
          },
          [&](const UndeclareSubscriber& b) {
            return write_undecl(w, declid::kUndeclareSubscriber, b.id, b.ext_wire_expr);
          },
          [&](const DeclareQueryable& b) -> WriteResult {
            const bool has_info = !b.ext_info.is_default();
            const std::uint8_t header = static_cast<std::uint8_t>(declid::kDeclareQueryable | wire_expr_flags(b.wire_expr) |
                                                                  (has_info ? netflag::kX : 0));
            if (!w.write_u8(header) || !Qurel080::write_varint(w, b.id) || !write_wire_expr_fields(w, b.wire_expr)) {
              return didnt_write();
            }
            if (!has_info) return {};
            const std::uint64_t info = (b.ext_info.complete ? 1u : 0u) | (std::uint64_t{b.ext_info.distance} << 8);
            return write_ext_q64(w, netext::kInfo, info, false);
          },
          [&](const UndeclareQueryable& b) {
            return write_undecl(w, declid::kUndeclareQueryable, b.id, b.ext_wire_expr);
          },
          [&](const DeclareToken& b) { return write_decl_with_expr(w, declid::kDeclareToken, b.id, b.wire_expr); },
          [&](const UndeclareToken& b) { return write_undecl(w, declid::kUndeclareToken, b.id, b.ext_wire_expr); },
          [&](const DeclareFinal&) { return w.write_u8(declid::kDeclareFinal); }},
      body);
}

// ---------------------------------------------------------------------------------------------
// Network messages

template <ByteWriter W>
WriteResult write_push(W& w, const Push& m, ShmRefCommits& commits) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, &m.ext_nodeid));
  const std::string_view suffix = m.wire_expr.suffix();
  const std::uint8_t header = static_cast<std::uint8_t>(netid::kPush | wire_expr_flags(m.wire_expr, suffix) |
                                                        (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !write_wire_expr_fields(w, m.wire_expr, suffix)) return didnt_write();
  if (seq.any() && !write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, &m.ext_nodeid)) return didnt_write();
  return write_push_body(w, m.payload, commits);
}

template <ByteWriter W>
WriteResult write_body(W& w, const Push& m, ShmRefCommits& commits) {
  return write_push(w, m, commits);
}

// The hottest message into a batch: through a SpanWriter on the batch's free space (see
// there), then the batch's length once. The entry point for batches inlines it with all its
// helpers: a few times a copy of its bytes instead of a chain of calls and of length updates.
inline WriteResult write_body(buffers::BBuf& w, const Push& m, ShmRefCommits& commits) {
  buffers::SpanWriter span(w.free_space());
  if (!write_push(span, m, commits)) return didnt_write();
  w.set_len(w.len() + span.written());
  return {};
}

// A Push as most are published: default QoS, no timestamp, no routing context, and a Put with
// no timestamp, the default encoding and no extension (hence no shared-memory reference).
inline const Put* plain_push_put(const Push& m) {
  if (has_qos(m.ext_qos) || m.ext_tstamp || !m.ext_nodeid.is_default()) return nullptr;
  const Put* p = std::get_if<Put>(&m.payload);
  if (p == nullptr || p->timestamp || !p->encoding.is_default() || p->ext_sinfo || p->ext_shm || p->ext_attachment ||
      !p->ext_unknown.empty()) {
    return nullptr;
  }
  return p;
}

// Stores the varint form of `v` at `out` (room checked by the caller); returns its length.
inline std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
  if (v < 0x80) {
    *out = static_cast<std::uint8_t>(v);
    return 1;
  }
  return Qurel080::encode_varint(v, out);
}

// Writes a plain Push (see plain_push_put) with the general writer's bytes when the batch has
// room for its largest form (every varint at its widest): one check for room, then plain
// stores. False, having written nothing, when it may not fit: the general writer then checks
// field by field, as a batch nearly full needs.
inline bool try_write_plain_push(buffers::BBuf& w, const Push& m, const Put& put) {
  const std::string_view suffix = m.wire_expr.suffix();
  const std::span<const QSlice> slices = put.payload.slices();
  const std::size_t payload_len = slices.size() == 1 ? slices.front().len() : put.payload.len();
  // Header, scope (16 bits: at most 3 bytes), suffix length, Put header, payload length.
  constexpr std::size_t kFixedAtMost = 1 + 3 + Qurel080::kVarintMaxLen + 1 + Qurel080::kVarintMaxLen;
  if (w.remaining() < kFixedAtMost + suffix.size() + payload_len) return false;
  std::uint8_t* const start = w.free_space().data();
  std::uint8_t* out = start;
  *out++ = static_cast<std::uint8_t>(netid::kPush | wire_expr_flags(m.wire_expr, suffix));
  out += put_varint(out, m.wire_expr.scope());
  if (!suffix.empty()) {
    out += put_varint(out, suffix.size());
    buffers::copy_bytes(out, {reinterpret_cast<const std::uint8_t*>(suffix.data()), suffix.size()});
    out += suffix.size();
  }
  *out++ = dataid::kPut;
  out += put_varint(out, payload_len);
  for (const QSlice& s : slices) {
    buffers::copy_bytes(out, s.bytes());
    out += s.len();
  }
  w.set_len(w.len() + static_cast<std::size_t>(out - start));
  return true;
}

template <ByteWriter W>
WriteResult write_body(W& w, const Request& m, ShmRefCommits& commits) {
  if (m.ext_timeout && m.ext_timeout->count() < 0) return didnt_write();
  const bool has_target = m.ext_target != kDefaultQueryTarget;
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, &m.ext_nodeid) + (has_target ? 1 : 0) +
             (m.ext_budget ? 1 : 0) + (m.ext_timeout ? 1 : 0));
  const std::uint8_t header =
      static_cast<std::uint8_t>(netid::kRequest | wire_expr_flags(m.wire_expr) | (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.id) || !write_wire_expr_fields(w, m.wire_expr)) {
    return didnt_write();
  }
  if (!write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, &m.ext_nodeid)) return didnt_write();
  if (has_target && !write_ext_q64(w, netext::kTarget, static_cast<std::uint8_t>(m.ext_target), seq.next_more())) {
    return didnt_write();
  }
  if (m.ext_budget && !write_ext_q64(w, netext::kBudget, *m.ext_budget, seq.next_more())) return didnt_write();
  if (m.ext_timeout &&
      !write_ext_q64(w, netext::kTimeout, static_cast<std::uint64_t>(m.ext_timeout->count()), seq.next_more())) {
    return didnt_write();
  }
  return write_query(w, m.payload, commits);
}

template <ByteWriter W>
WriteResult write_body(W& w, const Response& m, ShmRefCommits& commits) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, nullptr) + (m.ext_respid ? 1 : 0));
  const std::uint8_t header =
      static_cast<std::uint8_t>(netid::kResponse | wire_expr_flags(m.wire_expr) | (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.rid) || !write_wire_expr_fields(w, m.wire_expr)) {
    return didnt_write();
  }
  if (!write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, nullptr)) return didnt_write();
  if (m.ext_respid) {
    if (!write_ext_qbuf_head(w, netext::kRespId, entity_wire_len(*m.ext_respid), seq.next_more()) ||
        !write_entity(w, *m.ext_respid)) {
      return didnt_write();
    }
  }
  if (const auto* reply = std::get_if<Reply>(&m.payload)) return write_reply(w, *reply, commits);
  return write_err(w, std::get<Err>(m.payload), commits);
}

template <ByteWriter W>
WriteResult write_body(W& w, const ResponseFinal& m, ShmRefCommits&) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, nullptr));
  const std::uint8_t header = static_cast<std::uint8_t>(netid::kResponseFinal | (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.rid)) return didnt_write();
  return write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, nullptr);
}

template <ByteWriter W>
WriteResult write_body(W& w, const Interest& m, ShmRefCommits&) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, &m.ext_nodeid));
  const std::uint8_t header =
      static_cast<std::uint8_t>(netid::kInterest | (static_cast<std::uint8_t>(m.mode) << netflag::kInterestModeShift) |
                                (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.id)) return didnt_write();
  // A Final interest only names the interest it ends.
  if (m.mode != InterestMode::Final) {
    std::uint8_t options = m.options.as_u8();
    if (m.wire_expr) options |= static_cast<std::uint8_t>(netflag::kInterestR | wire_expr_flags(*m.wire_expr));
    if (!w.write_u8(options)) return didnt_write();
    if (m.wire_expr && !write_wire_expr_fields(w, *m.wire_expr)) return didnt_write();
  }
  return write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, &m.ext_nodeid);
}

template <ByteWriter W>
WriteResult write_body(W& w, const Declare& m, ShmRefCommits&) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, &m.ext_nodeid));
  const std::uint8_t header = static_cast<std::uint8_t>(netid::kDeclare | (m.interest_id ? netflag::kDeclareI : 0) |
                                                        (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header)) return didnt_write();
  if (m.interest_id && !Qurel080::write_varint(w, *m.interest_id)) return didnt_write();
  if (!write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, &m.ext_nodeid)) return didnt_write();
  return write_declare_body(w, m.body);
}

// An OAM body (network or transport): its encoding goes in header bits 5-6, the body itself
// after the extensions.
inline std::uint8_t oam_body_encoding(const OamBody& body) {
  return std::visit(Overloaded{[](std::monostate) { return kExtUnit; }, [](std::uint64_t) { return kExtQ64; },
                               [](const buffers::QBuf&) { return kExtQBuf; }},
                    body);
}

template <ByteWriter W>
WriteResult write_oam_body(W& w, const OamBody& body) {
  return std::visit(Overloaded{[](std::monostate) -> WriteResult { return {}; },
                               [&](std::uint64_t v) { return Qurel080::write_varint(w, v); },
                               [&](const buffers::QBuf& b) { return Qurel080::write_qbuf(w, b); }},
                    body);
}

template <ByteWriter W>
WriteResult write_body(W& w, const Oam& m, ShmRefCommits&) {
  ExtSeq seq(common_ext_count(m.ext_qos, m.ext_tstamp, nullptr));
  const std::uint8_t header =
      static_cast<std::uint8_t>(netid::kOam | oam_body_encoding(m.body) | (seq.any() ? netflag::kX : 0));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.id)) return didnt_write();
  if (!write_common_exts(w, seq, m.ext_qos, m.ext_tstamp, nullptr)) return didnt_write();
  return write_oam_body(w, m.body);
}

// The whole message: rewinds a writer that can on failure, and counts shared-memory
// references only when everything was written.
template <ByteWriter W>
WriteResult write_message(W& w, const NetworkMessageRef& msg) {
  constexpr bool kRewinds = requires(W& x) { x.rewind(x.mark()); };
  std::size_t mark = 0;
  if constexpr (kRewinds) mark = w.mark();
  const WriteResult result = write_committing([&](ShmRefCommits& commits) {
    // The usual message first, without the visit's jump.
    if (const auto* push = std::get_if<const Push*>(&msg.body())) return write_body(w, **push, commits);
    return std::visit([&](const auto* body) { return write_body(w, *body, commits); }, msg.body());
  });
  if constexpr (kRewinds) {
    if (!result) w.rewind(mark);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Reading helpers

// How a decoded wire expression holds its suffix: a view of the batch for the data messages,
// which are read and passed on; an owned copy for declarations and interests, which their
// receiver keeps. A view is owned after all when it straddles slices, and when it is short
// enough for a string's own inline storage: that copy (held in the expression itself) costs
// neither an allocation nor, as sharing the batch does, an atomic count up and down, and the
// string a receiver may make of it later needs no allocation either.
enum class SuffixAs { Owned, View };

// Not constexpr: clang cannot evaluate libstdc++ 12's string constructor at compile time.
inline const std::size_t kCopiedSuffix = std::string().capacity();

// Whether the first and the last Word of `p` (n bytes, at least one Word, at most two) hold
// no byte with its top bit set: two overlapping loads cover every byte.
template <class Word>
bool words_are_ascii(const std::uint8_t* p, std::size_t n) {
  constexpr Word kTopBits = static_cast<Word>(0x8080808080808080ULL);
  Word head;
  Word tail;
  std::memcpy(&head, p, sizeof(Word));
  std::memcpy(&tail, p + n - sizeof(Word), sizeof(Word));
  return ((head | tail) & kTopBits) == 0;
}

// Whether `text` (at most 16 bytes) is ASCII.
inline bool is_short_ascii(std::span<const std::uint8_t> text) {
  const std::size_t n = text.size();
  const std::uint8_t* p = text.data();
  if (n >= 8) return words_are_ascii<std::uint64_t>(p, n);
  if (n >= 4) return words_are_ascii<std::uint32_t>(p, n);
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return (any & 0x80) == 0;
}

// Keys are short and mostly ASCII: those are checked inline, the rest by the full validator.
inline bool is_valid_suffix_text(std::span<const std::uint8_t> text) {
  if (text.size() <= 16 && is_short_ascii(text)) return true;
  return protocol::is_valid_utf8(text);
}

// Scope, then the suffix when there is one, into `out` (an empty expression).
template <ByteReader R>
ReadResult<void> read_wire_expr_into(R& r, bool has_suffix, bool sender, SuffixAs as, WireExpr& out) {
  auto scope = Qurel080Bounded<std::uint16_t>::read(r);
  if (!scope) return didnt_read();
  out.set_scope(*scope);
  out.set_mapping(sender ? Mapping::Sender : Mapping::Receiver);
  if (!has_suffix) return {};
  auto n = Qurel080::read_len(r);
  if (!n) return didnt_read();
  if (*n == 0) return {};
  const auto rest = r.contiguous_rest();
  if (rest.size() >= *n) {
    const auto text = rest.first(*n);
    if (!is_valid_suffix_text(text)) return didnt_read();
    if (as == SuffixAs::View && *n > kCopiedSuffix) {
      auto slice = r.read_slice(*n);
      if (!slice) return didnt_read();
      out.set_suffix_view(std::move(*slice));
      return {};
    }
    out.set_suffix(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    return r.skip(*n);
  }
  // Straddling slices (a reassembled message): copied out. Not with resize_and_overwrite,
  // which in g++ 12 hands the callback the capacity instead of the size.
  std::string text(*n, '\0');
  if (!r.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())) ||
      !protocol::is_valid_utf8(std::string_view(text))) {
    return didnt_read();
  }
  out.set_suffix(std::move(text));
  return {};
}

template <ByteReader R>
ReadResult<void> read_header_wire_expr(R& r, std::uint8_t header, SuffixAs as, WireExpr& out) {
  return read_wire_expr_into(r, has_flag(header, netflag::kN), has_flag(header, netflag::kM), as, out);
}

template <std::unsigned_integral T>
ReadResult<T> q64_as(const QExtUnknown& ext) {
  const std::uint64_t v = std::get<std::uint64_t>(ext.body);
  if (v > std::numeric_limits<T>::max()) return didnt_read();
  return static_cast<T>(v);
}

// Parses the body of a QBuf extension with `parse`, which must consume all of it.
template <class Parse>
auto parse_ext_body(const QExtUnknown& ext, Parse&& parse) -> decltype(parse(std::declval<QBufReader&>())) {
  const auto& buf = std::get<buffers::QBuf>(ext.body);
  QBufReader r(buf);
  auto out = parse(r);
  if (!out || r.remaining() != 0) return didnt_read();
  return out;
}

template <ByteReader R>
ReadResult<EntityGlobalIdProto> read_entity(R& r) {
  auto qid = read_node_id(r);
  if (!qid) return didnt_read();
  auto eid = Qurel080Bounded<std::uint32_t>::read(r);
  if (!eid) return didnt_read();
  return EntityGlobalIdProto{*qid, *eid};
}

inline ReadResult<SourceInfoType> parse_sinfo(const QExtUnknown& ext) {
  return parse_ext_body(ext, [](QBufReader& r) -> ReadResult<SourceInfoType> {
    auto id = read_entity(r);
    if (!id) return didnt_read();
    auto sn = Qurel080Bounded<std::uint32_t>::read(r);
    if (!sn) return didnt_read();
    return SourceInfoType{*id, *sn};
  });
}

inline ReadResult<Timestamp> parse_tstamp(const QExtUnknown& ext) {
  return parse_ext_body(ext, [](QBufReader& r) { return read_timestamp(r); });
}

// One of the QoS, timestamp and (where `nodeid` is given) node-id extensions most network
// messages carry: true when `ext` was one of them, false when it is another.
inline ReadResult<bool> read_common_ext(const QExtUnknown& ext, QoSType& qos, std::optional<Timestamp>& ts,
                                        NodeIdType* nodeid) {
  switch (ext.header) {
    case netext::kQos: {
      auto v = q64_as<std::uint8_t>(ext);
      if (!v) return didnt_read();
      qos = QoSType(*v);
      return true;
    }
    case netext::kTstamp: {
      auto t = parse_tstamp(ext);
      if (!t) return didnt_read();
      ts = std::move(*t);
      return true;
    }
    case netext::kNodeId: {
      if (nodeid == nullptr) return false;
      auto v = q64_as<std::uint16_t>(ext);
      if (!v) return didnt_read();
      nodeid->node_id = *v;
      return true;
    }
    default:
      return false;
  }
}

// The common extensions of a network message; `nodeid` null where the message has none.
// Unknown ones are skipped, or fail the read when mandatory.
template <ByteReader R>
ReadResult<void> read_common_exts(R& r, std::string_view message, QoSType& qos, std::optional<Timestamp>& ts,
                                  NodeIdType* nodeid) {
  return read_extension_chain(
      r, message, [&](QExtUnknown&& ext) -> ReadResult<bool> { return read_common_ext(ext, qos, ts, nodeid); });
}

// An extension a data body does not know: kept when it may be ignored, a failure when it is
// mandatory.
inline ReadResult<bool> keep_unknown(std::vector<QExtUnknown>& list, QExtUnknown&& ext) {
  if (ext.is_mandatory()) return false;
  list.push_back(std::move(ext));
  return true;
}

// A length-prefixed payload appended to `out` as sub-slices of the input.
template <ByteReader R>
ReadResult<void> read_qbuf_into(R& r, buffers::QBuf& out) {
  auto n = Qurel080::read_len(r);
  if (!n) return didnt_read();
  return r.read_into(out, *n);
}

// The payload into `out` (empty).
template <ByteReader R>
ReadResult<void> read_payload_into(R& r, bool shm, buffers::QBuf& out) {
  if (!shm) return read_qbuf_into(r, out);
  auto count = Qurel080::read_varint(r);
  if (!count) return didnt_read();
  // The count is not trusted for allocation: each slice is read (at least two bytes) before
  // it is stored, so a large count only runs into the end of the input.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto kind = r.read_u8();
    if (!kind || (*kind != kSliceKindRaw && *kind != kSliceKindShm)) return didnt_read();
    if (*kind == kSliceKindRaw) {
      if (!read_qbuf_into(r, out)) return didnt_read();
      continue;
    }
    // A reference stays in its wire form; the shared-memory layer maps it. An empty one
    // cannot name a buffer (and an empty slice would vanish from the payload).
    auto body = Qurel080::read_bytes_slice(r);
    if (!body || body->empty()) return didnt_read();
    body->set_kind(QSliceKind::ShmPtr);
    out.push(std::move(*body));
  }
  return {};
}

template <ByteReader R>
ReadResult<ConsolidationMode> read_consolidation(R& r) {
  auto b = r.read_u8();
  if (!b) return didnt_read();
  auto mode = consolidation_from_u64(*b);
  if (!mode) return didnt_read();
  return *mode;
}

// ---------------------------------------------------------------------------------------------
// Reading data bodies. Each reader fills a body constructed in place in the message, so a
// decoded message is built once and never moved piece by piece.

template <ByteReader R>
ReadResult<void> read_timestamp_into(R& r, std::optional<Timestamp>& out) {
  auto ts = read_timestamp(r);
  if (!ts) return didnt_read();
  out = *ts;
  return {};
}

template <ByteReader R>
ReadResult<void> read_put(R& r, std::uint8_t header, Put& p) {
  if (has_flag(header, netflag::kT) && !read_timestamp_into(r, p.timestamp)) return didnt_read();
  if (has_flag(header, netflag::kE)) {
    auto e = read_encoding(r);
    if (!e) return didnt_read();
    p.encoding = std::move(*e);
  }
  if (has_flag(header, netflag::kX)) {
    auto exts = read_extension_chain(r, "Put", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      switch (ext.header) {
        case netext::kSourceInfo: {
          auto s = parse_sinfo(ext);
          if (!s) return didnt_read();
          p.ext_sinfo = *s;
          return true;
        }
        case netext::kShm:
          p.ext_shm = true;
          return true;
        case netext::kAttachment:
          p.ext_attachment = std::move(std::get<buffers::QBuf>(ext.body));
          return true;
        default:
          return keep_unknown(p.ext_unknown, std::move(ext));
      }
    });
    if (!exts) return didnt_read();
  }
  return read_payload_into(r, p.ext_shm, p.payload);
}

template <ByteReader R>
ReadResult<void> read_del(R& r, std::uint8_t header, Del& d) {
  if (has_flag(header, netflag::kT) && !read_timestamp_into(r, d.timestamp)) return didnt_read();
  if (!has_flag(header, netflag::kX)) return {};
  return read_extension_chain(r, "Del", [&](QExtUnknown&& ext) -> ReadResult<bool> {
    switch (ext.header) {
      case netext::kSourceInfo: {
        auto s = parse_sinfo(ext);
        if (!s) return didnt_read();
        d.ext_sinfo = *s;
        return true;
      }
      case netext::kAttachment:
        d.ext_attachment = std::move(std::get<buffers::QBuf>(ext.body));
        return true;
      default:
        return keep_unknown(d.ext_unknown, std::move(ext));
    }
  });
}

// Reads into `out` as it comes default-made (a Put): a Put is filled where it is.
template <ByteReader R>
ReadResult<void> read_push_body(R& r, PushBody& out) {
  auto header = r.read_u8();
  if (!header) return didnt_read();
  switch (message_id(*header)) {
    case dataid::kPut:
      return read_put(r, *header, std::get<Put>(out));
    case dataid::kDel:
      return read_del(r, *header, out.emplace<Del>());
    default:
      return didnt_read();
  }
}

template <ByteReader R>
ReadResult<void> read_query(R& r, Query& q) {
  auto header = r.read_u8();
  if (!header || message_id(*header) != dataid::kQuery) return didnt_read();
  if (has_flag(*header, netflag::kC)) {
    auto c = read_consolidation(r);
    if (!c) return didnt_read();
    q.consolidation = *c;
  }
  if (has_flag(*header, netflag::kP)) {
    auto p = Qurel080::read_string(r);
    if (!p) return didnt_read();
    q.parameters = std::move(*p);
  }
  if (!has_flag(*header, netflag::kX)) return {};
  bool shm = false;
  std::optional<buffers::QBuf> body;  // parsed once the whole chain is known (shm may follow)
  auto exts = read_extension_chain(r, "Query", [&](QExtUnknown&& ext) -> ReadResult<bool> {
    switch (ext.header) {
      case netext::kSourceInfo: {
        auto s = parse_sinfo(ext);
        if (!s) return didnt_read();
        q.ext_sinfo = *s;
        return true;
      }
      case netext::kShm:
        shm = true;
        return true;
      case netext::kAttachment:
        q.ext_attachment = std::move(std::get<buffers::QBuf>(ext.body));
        return true;
      case netext::kQueryBody:
        body = std::move(std::get<buffers::QBuf>(ext.body));
        return true;
      default:
        return keep_unknown(q.ext_unknown, std::move(ext));
    }
  });
  if (!exts) return didnt_read();
  if (body) {
    QBufReader br(*body);
    auto encoding = read_encoding(br);
    if (!encoding) return didnt_read();
    QueryBodyType& b = q.ext_body.emplace(QueryBodyType{std::move(*encoding), shm, {}});
    if (!read_payload_into(br, shm, b.payload) || br.remaining() != 0) return didnt_read();
  }
  return {};
}

template <ByteReader R>
ReadResult<void> read_reply(R& r, std::uint8_t header, Reply& reply) {
  if (has_flag(header, netflag::kC)) {
    auto c = read_consolidation(r);
    if (!c) return didnt_read();
    reply.consolidation = *c;
  }
  if (has_flag(header, netflag::kX)) {
    auto exts = read_extension_chain(r, "Reply", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      return keep_unknown(reply.ext_unknown, std::move(ext));
    });
    if (!exts) return didnt_read();
  }
  return read_push_body(r, reply.payload);
}

template <ByteReader R>
ReadResult<void> read_err(R& r, std::uint8_t header, Err& e) {
  if (has_flag(header, netflag::kE)) {
    auto enc = read_encoding(r);
    if (!enc) return didnt_read();
    e.encoding = std::move(*enc);
  }
  if (has_flag(header, netflag::kX)) {
    auto exts = read_extension_chain(r, "Err", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      switch (ext.header) {
        case netext::kSourceInfo: {
          auto s = parse_sinfo(ext);
          if (!s) return didnt_read();
          e.ext_sinfo = *s;
          return true;
        }
        case netext::kShm:
          e.ext_shm = true;
          return true;
        default:
          return keep_unknown(e.ext_unknown, std::move(ext));
      }
    });
    if (!exts) return didnt_read();
  }
  return read_payload_into(r, e.ext_shm, e.payload);
}

// ---------------------------------------------------------------------------------------------
// Reading declaration bodies

// The extensions of a declaration body: `on_ext` takes the ones it knows; the others are
// skipped, or fail the read when mandatory.
template <ByteReader R, class OnExt>
ReadResult<void> read_decl_exts(R& r, std::uint8_t header, OnExt&& on_ext) {
  if (!has_flag(header, netflag::kX)) return {};
  return read_extension_chain(r, "Declare", std::forward<OnExt>(on_ext));
}

inline ReadResult<bool> no_known_ext(QExtUnknown&&) { return false; }

inline ReadResult<WireExpr> parse_ext_wire_expr(const QExtUnknown& ext) {
  return parse_ext_body(ext, [](QBufReader& r) -> ReadResult<WireExpr> {
    auto flags = r.read_u8();
    if (!flags) return didnt_read();
    WireExpr we;
    if (!read_wire_expr_into(r, (*flags & netext::kWireExprN) != 0, (*flags & netext::kWireExprM) != 0,
                             SuffixAs::Owned, we)) {
      return didnt_read();
    }
    return we;
  });
}

template <class Body, ByteReader R>
ReadResult<void> read_undecl(R& r, std::uint8_t header, DeclareBody& out) {
  auto id = Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) return didnt_read();
  Body& b = out.emplace<Body>();
  b.id = *id;
  return read_decl_exts(r, header, [&](QExtUnknown&& ext) -> ReadResult<bool> {
    if (ext.header != netext::kWireExpr) return false;
    auto we = parse_ext_wire_expr(ext);
    if (!we) return didnt_read();
    b.ext_wire_expr = std::move(*we);
    return true;
  });
}

template <class Body, std::unsigned_integral Id, ByteReader R>
ReadResult<void> read_decl_with_expr(R& r, std::uint8_t header, DeclareBody& out) {
  auto id = Qurel080Bounded<Id>::read(r);
  if (!id) return didnt_read();
  Body& b = out.emplace<Body>();
  b.id = *id;
  if (!read_header_wire_expr(r, header, SuffixAs::Owned, b.wire_expr)) return didnt_read();
  return read_decl_exts(r, header, no_known_ext);
}

template <ByteReader R>
ReadResult<void> read_declare_queryable(R& r, std::uint8_t header, DeclareBody& out) {
  auto id = Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) return didnt_read();
  auto& b = out.emplace<DeclareQueryable>();
  b.id = *id;
  if (!read_header_wire_expr(r, header, SuffixAs::Owned, b.wire_expr)) return didnt_read();
  return read_decl_exts(r, header, [&](QExtUnknown&& ext) -> ReadResult<bool> {
    if (ext.header != netext::kInfo) return false;
    const std::uint64_t v = std::get<std::uint64_t>(ext.body);
    if ((v >> 8) > 0xFFFF) return didnt_read();
    b.ext_info = QueryableInfoType{(v & 1) != 0, static_cast<std::uint16_t>(v >> 8)};
    return true;
  });
}

template <ByteReader R>
ReadResult<void> read_declare_body(R& r, DeclareBody& out) {
  auto header = r.read_u8();
  if (!header) return didnt_read();
  switch (message_id(*header)) {
    case declid::kDeclareKeyExpr:
      return read_decl_with_expr<DeclareKeyExpr, std::uint16_t>(r, *header, out);
    case declid::kUndeclareKeyExpr: {
      auto id = Qurel080Bounded<std::uint16_t>::read(r);
      if (!id) return didnt_read();
      out.emplace<UndeclareKeyExpr>(UndeclareKeyExpr{*id});
      return read_decl_exts(r, *header, no_known_ext);
    }
    case declid::kDeclareSubscriber:
      return read_decl_with_expr<DeclareSubscriber, std::uint32_t>(r, *header, out);
    case declid::kUndeclareSubscriber:
      return read_undecl<UndeclareSubscriber>(r, *header, out);
    case declid::kDeclareQueryable:
      return read_declare_queryable(r, *header, out);
    case declid::kUndeclareQueryable:
      return read_undecl<UndeclareQueryable>(r, *header, out);
    case declid::kDeclareToken:
      return read_decl_with_expr<DeclareToken, std::uint32_t>(r, *header, out);
    case declid::kUndeclareToken:
      return read_undecl<UndeclareToken>(r, *header, out);
    case declid::kDeclareFinal:
      out.emplace<DeclareFinal>();
      return read_decl_exts(r, *header, no_known_ext);
    default:
      return didnt_read();
  }
}

// ---------------------------------------------------------------------------------------------
// Reading network messages

// Fills the default-made Push of `out` where it is.
template <ByteReader R>
ReadResult<void> read_push(R& r, std::uint8_t header, NetworkBody& out) {
  Push& m = std::get<Push>(out);
  if (!read_header_wire_expr(r, header, SuffixAs::View, m.wire_expr)) return didnt_read();
  if (has_flag(header, netflag::kX) && !read_common_exts(r, "Push", m.ext_qos, m.ext_tstamp, &m.ext_nodeid)) {
    return didnt_read();
  }
  return read_push_body(r, m.payload);
}

// The hottest message out of a received batch, read through a cursor of its own (see
// SliceCursor) and with its helpers inlined into one body instead of a chain of calls (each
// varint, the wire expression, the payload), as on the writing side. `r` moves only when the
// whole Push was read.
[[gnu::flatten]] inline ReadResult<void> read_push_message(buffers::QSliceReader& r, NetworkMessage& out) {
  SliceCursor c(r.slice());
  const std::uint8_t header = *c.read_u8();  // the caller saw it
  if (!read_push(c, header, out.body)) return didnt_read();
  r.rewind(r.mark() + c.consumed());  // within the slice: the cursor read only from it
  return {};
}

template <ByteReader R>
ReadResult<void> read_request(R& r, std::uint8_t header, NetworkBody& out) {
  auto id = Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) return didnt_read();
  Request& m = out.emplace<Request>();
  m.id = *id;
  if (!read_header_wire_expr(r, header, SuffixAs::View, m.wire_expr)) return didnt_read();
  if (has_flag(header, netflag::kX)) {
    auto exts = read_extension_chain(r, "Request", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      switch (ext.header) {
        case netext::kTarget: {
          auto t = query_target_from_u64(std::get<std::uint64_t>(ext.body));
          if (!t) return didnt_read();
          m.ext_target = *t;
          return true;
        }
        case netext::kBudget: {
          auto v = q64_as<std::uint32_t>(ext);
          if (!v) return didnt_read();
          m.ext_budget = *v;
          return true;
        }
        case netext::kTimeout: {
          const std::uint64_t v = std::get<std::uint64_t>(ext.body);
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) {
            return didnt_read();
          }
          m.ext_timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(v));
          return true;
        }
        default:
          return read_common_ext(ext, m.ext_qos, m.ext_tstamp, &m.ext_nodeid);
      }
    });
    if (!exts) return didnt_read();
  }
  return read_query(r, m.payload);
}

template <ByteReader R>
ReadResult<void> read_response(R& r, std::uint8_t header, NetworkBody& out) {
  auto rid = Qurel080Bounded<std::uint32_t>::read(r);
  if (!rid) return didnt_read();
  Response& m = out.emplace<Response>();
  m.rid = *rid;
  if (!read_header_wire_expr(r, header, SuffixAs::View, m.wire_expr)) return didnt_read();
  if (has_flag(header, netflag::kX)) {
    auto exts = read_extension_chain(r, "Response", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      switch (ext.header) {
        case netext::kRespId: {
          auto e = parse_ext_body(ext, [](QBufReader& br) { return read_entity(br); });
          if (!e) return didnt_read();
          m.ext_respid = *e;
          return true;
        }
        default:
          return read_common_ext(ext, m.ext_qos, m.ext_tstamp, nullptr);
      }
    });
    if (!exts) return didnt_read();
  }
  auto body_header = r.read_u8();
  if (!body_header) return didnt_read();
  switch (message_id(*body_header)) {
    case dataid::kReply:
      return read_reply(r, *body_header, m.payload.emplace<Reply>());
    case dataid::kErr:
      return read_err(r, *body_header, m.payload.emplace<Err>());
    default:
      return didnt_read();
  }
}

template <ByteReader R>
ReadResult<void> read_response_final(R& r, std::uint8_t header, NetworkBody& out) {
  auto rid = Qurel080Bounded<std::uint32_t>::read(r);
  if (!rid) return didnt_read();
  ResponseFinal& m = out.emplace<ResponseFinal>();
  m.rid = *rid;
  if (!has_flag(header, netflag::kX)) return {};
  return read_common_exts(r, "ResponseFinal", m.ext_qos, m.ext_tstamp, nullptr);
}

template <ByteReader R>
ReadResult<void> read_interest(R& r, std::uint8_t header, NetworkBody& out) {
  auto id = Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) return didnt_read();
  Interest& m = out.emplace<Interest>();
  m.id = *id;
  m.mode = static_cast<InterestMode>((header & netflag::kInterestModeMask) >> netflag::kInterestModeShift);
  if (m.mode != InterestMode::Final) {
    auto options = r.read_u8();
    if (!options) return didnt_read();
    m.options = InterestOptions(*options);
    if ((*options & netflag::kInterestR) != 0) {
      WireExpr& we = m.wire_expr.emplace();
      if (!read_wire_expr_into(r, (*options & netflag::kN) != 0, (*options & netflag::kM) != 0, SuffixAs::Owned, we)) {
        return didnt_read();
      }
    }
  }
  if (!has_flag(header, netflag::kX)) return {};
  return read_common_exts(r, "Interest", m.ext_qos, m.ext_tstamp, &m.ext_nodeid);
}

template <ByteReader R>
ReadResult<void> read_declare(R& r, std::uint8_t header, NetworkBody& out) {
  Declare& m = out.emplace<Declare>();
  if (has_flag(header, netflag::kDeclareI)) {
    auto id = Qurel080Bounded<std::uint32_t>::read(r);
    if (!id) return didnt_read();
    m.interest_id = *id;
  }
  if (has_flag(header, netflag::kX) && !read_common_exts(r, "Declare", m.ext_qos, m.ext_tstamp, &m.ext_nodeid)) {
    return didnt_read();
  }
  return read_declare_body(r, m.body);
}

// The body whose encoding header bits 5-6 name.
template <ByteReader R>
ReadResult<void> read_oam_body(R& r, std::uint8_t header, OamBody& body) {
  switch (header & netflag::kOamEncodingMask) {
    case kExtUnit:
      return {};
    case kExtQ64: {
      auto v = Qurel080::read_varint(r);
      if (!v) return didnt_read();
      body = *v;
      return {};
    }
    case kExtQBuf: {
      auto b = Qurel080::read_qbuf(r);
      if (!b) return didnt_read();
      body = std::move(*b);
      return {};
    }
    default:
      return didnt_read();
  }
}

template <ByteReader R>
ReadResult<void> read_oam(R& r, std::uint8_t header, NetworkBody& out) {
  auto id = Qurel080Bounded<std::uint16_t>::read(r);
  if (!id) return didnt_read();
  Oam& m = out.emplace<Oam>();
  m.id = *id;
  if (has_flag(header, netflag::kX) && !read_common_exts(r, "Oam", m.ext_qos, m.ext_tstamp, nullptr)) {
    return didnt_read();
  }
  return read_oam_body(r, header, m.body);
}

// `out` is a default-made body (a Push): a Push is read where it is, another kind replaces it.
template <ByteReader R>
ReadResult<void> read_body(R& r, NetworkBody& out) {
  auto header = r.read_u8();
  if (!header) return didnt_read();
  switch (message_id(*header)) {
    case netid::kPush: return read_push(r, *header, out);
    case netid::kRequest: return read_request(r, *header, out);
    case netid::kResponse: return read_response(r, *header, out);
    case netid::kResponseFinal: return read_response_final(r, *header, out);
    case netid::kInterest: return read_interest(r, *header, out);
    case netid::kDeclare: return read_declare(r, *header, out);
    case netid::kOam: return read_oam(r, *header, out);
    default: return didnt_read();
  }
}

// Reads one message into `out`, a default-made message (whose body is a default Push), with
// the reliability of the channel it came on. On failure `r` is back where it was and `out`
// holds a partial message the caller discards.
template <ByteReader R>
ReadResult<void> read_message_into(R& r, Reliability reliability, NetworkMessage& out) {
  auto mark = r.mark();
  out.reliability = reliability;
  if (!read_body(r, out.body)) {
    r.rewind(mark);
    return didnt_read();
  }
  return {};
}

// From one slice, a Push takes the path of its own.
inline ReadResult<void> read_message_into(buffers::QSliceReader& r, Reliability reliability, NetworkMessage& out) {
  const auto head = r.peek_u8();
  if (head && message_id(*head) == netid::kPush) {
    out.reliability = reliability;
    return read_push_message(r, out);
  }
  return read_message_into<buffers::QSliceReader>(r, reliability, out);
}

template <ByteReader R>
ReadResult<NetworkMessage> read_message(R& r, Reliability reliability) {
  ReadResult<NetworkMessage> result(std::in_place);
  if (!read_message_into(r, reliability, *result)) result = didnt_read();
  return result;
}

}  // namespace qurel::codec::net
