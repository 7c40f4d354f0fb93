#include <qurel/codec/node_id.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/codec/transport_ids.hpp>

#include <qurel/buffers/qbuf_reader.hpp>

#include "network/network_codec_impl.hpp"

#include <chrono>
#include <limits>
#include <type_traits>

namespace qurel::codec {

namespace {

using namespace qurel::protocol;
using namespace qurel::message;
using buffers::BBuf;
using buffers::QSliceReader;
using buffers::VecWriter;
using buffers::QBufReader;
using net::more_bit;
using net::Overloaded;

// ---------------------------------------------------------------------------------------------
// Typed extension slots

void add_ext(std::vector<QExtUnknown>& out, std::uint8_t header, const std::optional<ExtUnit>& slot) {
  if (slot) out.push_back({header, std::monostate{}});
}
void add_ext(std::vector<QExtUnknown>& out, std::uint8_t header, const std::optional<ExtQ64>& slot) {
  if (slot) out.push_back({header, slot->value});
}
void add_ext(std::vector<QExtUnknown>& out, std::uint8_t header, const std::optional<ExtQBuf>& slot) {
  if (slot) out.push_back({header, slot->value});
}

// The header byte matched, so the body has the kind of that header's encoding.
void take_ext(std::optional<ExtUnit>& slot, QExtUnknown&&) { slot.emplace(); }
void take_ext(std::optional<ExtQ64>& slot, QExtUnknown&& ext) { slot = ExtQ64{std::get<std::uint64_t>(ext.body)}; }
void take_ext(std::optional<ExtQBuf>& slot, QExtUnknown&& ext) {
  slot = ExtQBuf{std::move(std::get<buffers::QBuf>(ext.body))};
}

// ---------------------------------------------------------------------------------------------
// Shared fields

// Role code and id length in one byte, then the id's significant bytes.
template <ByteWriter W>
WriteResult write_role_and_id(W& w, WhatAmI whatami, const QurelIdProto& qid) {
  const auto byte = static_cast<std::uint8_t>(whatami_to_wire_code(whatami) | node_id_len_nibble(qid));
  if (!w.write_u8(byte)) return didnt_write();
  return write_node_id_bytes(w, qid);
}

struct RoleAndId {
  WhatAmI whatami;
  QurelIdProto qid;
};

template <ByteReader R>
ReadResult<RoleAndId> read_role_and_id(R& r) {
  auto byte = r.read_u8();
  if (!byte) return didnt_read();
  auto whatami = whatami_from_wire_code(*byte & kRoleCodeMask);
  if (!whatami) return didnt_read();
  auto qid = read_node_id_bytes(r, node_id_len_from_nibble(*byte));
  if (!qid) return didnt_read();
  return RoleAndId{*whatami, *qid};
}

// Resolution bits 0-5 are meaningful; the rest is not sent.
constexpr std::uint8_t kResolutionMask = 0x3F;

bool size_params_sent(Resolution resolution, std::uint16_t batch_size) {
  return !(resolution.as_u8() == Resolution::kDefault && batch_size == kDefaultBatchSize);
}

template <ByteWriter W>
WriteResult write_size_params(W& w, Resolution resolution, std::uint16_t batch_size) {
  if (!w.write_u8(static_cast<std::uint8_t>(resolution.as_u8() & kResolutionMask))) return didnt_write();
  return Qurel080::write_le<std::uint16_t>(w, batch_size);
}

template <ByteReader R>
ReadResult<void> read_size_params(R& r, Resolution& resolution, std::uint16_t& batch_size) {
  auto res = r.read_u8();
  if (!res) return didnt_read();
  auto bs = Qurel080::read_le<std::uint16_t>(r);
  if (!bs) return didnt_read();
  resolution = Resolution::from_u8(static_cast<std::uint8_t>(*res & kResolutionMask));
  batch_size = *bs;
  return {};
}

// A lease on the wire: whole seconds (flag T) when it converts exactly, else milliseconds.
struct WireLease {
  bool seconds;
  std::uint64_t value;
};

enum class LeaseRule { WholeMillis, NoFraction };

std::optional<WireLease> wire_lease(std::chrono::nanoseconds lease, LeaseRule rule) {
  using namespace std::chrono;
  if (lease.count() < 0) return std::nullopt;
  const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(lease).count());
  const bool exact = rule == LeaseRule::WholeMillis ? ms % 1000 == 0 : lease % seconds(1) == nanoseconds(0);
  if (exact) return WireLease{true, ms / 1000};
  return WireLease{false, ms};
}

template <ByteReader R>
ReadResult<std::chrono::nanoseconds> read_lease(R& r, bool seconds) {
  using namespace std::chrono;
  // Larger values would overflow the duration.
  constexpr std::uint64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  auto mark = r.mark();
  auto v = Qurel080::read_varint(r);
  if (!v || (seconds ? *v > kMaxMillis / 1000 : *v > kMaxMillis)) {
    r.rewind(mark);
    return didnt_read();
  }
  const auto n = static_cast<std::int64_t>(*v);
  if (seconds) return nanoseconds(std::chrono::seconds(n));
  return nanoseconds(std::chrono::seconds(n / 1000) + milliseconds(n % 1000));
}

template <ByteWriter W>
WriteResult write_header_and_exts_flag(W& w, std::uint8_t header, bool exts) {
  return w.write_u8(static_cast<std::uint8_t>(header | (exts ? tflag::kX : 0)));
}

// ---------------------------------------------------------------------------------------------
// Writers (may leave a partial message: write_message rewinds)

template <class M>
std::vector<QExtUnknown> init_exts(const M& m) {
  std::vector<QExtUnknown> exts;
  add_ext(exts, initext::kQos, m.ext_qos);
  add_ext(exts, initext::kQosLink, m.ext_qos_link);
  add_ext(exts, initext::kShm, m.ext_shm);
  add_ext(exts, initext::kAuth, m.ext_auth);
  add_ext(exts, initext::kMlink, m.ext_mlink);
  add_ext(exts, initext::kLowLatency, m.ext_lowlatency);
  add_ext(exts, initext::kCompression, m.ext_compression);
  add_ext(exts, initext::kPatch, m.ext_patch);
  add_ext(exts, initext::kRegionName, m.ext_region_name);
  return exts;
}

template <ByteWriter W, class M>
WriteResult write_init(W& w, const M& m) {
  constexpr bool kAck = std::is_same_v<M, InitAck>;
  if (m.ext_patch && m.ext_patch->value > 0xFF) return didnt_write();
  if constexpr (kAck) {
    if (m.cookie.len() > kMaxInitCookieLen) return didnt_write();
  }
  const bool s = size_params_sent(m.resolution, m.batch_size);
  const auto exts = init_exts(m);
  const auto header = static_cast<std::uint8_t>(tid::kInit | (kAck ? tflag::kA : 0) | (s ? tflag::kS : 0));
  if (!write_header_and_exts_flag(w, header, !exts.empty()) || !w.write_u8(m.version)) return didnt_write();
  if (!write_role_and_id(w, m.whatami, m.qid)) return didnt_write();
  if (s && !write_size_params(w, m.resolution, m.batch_size)) return didnt_write();
  if constexpr (kAck) {
    if (!Qurel080::write_bytes(w, m.cookie.bytes())) return didnt_write();
  }
  return write_extensions(w, exts);
}

template <ByteWriter W, class M>
WriteResult write_open(W& w, const M& m) {
  constexpr bool kAck = std::is_same_v<M, OpenAck>;
  const auto lease = wire_lease(m.lease, kAck ? LeaseRule::NoFraction : LeaseRule::WholeMillis);
  if (!lease) return didnt_write();
  std::vector<QExtUnknown> exts;
  add_ext(exts, openext::kQos, m.ext_qos);
  add_ext(exts, openext::kShm, m.ext_shm);
  add_ext(exts, openext::kAuth, m.ext_auth);
  add_ext(exts, kAck ? openext::kMlinkAck : openext::kMlink, m.ext_mlink);
  add_ext(exts, openext::kLowLatency, m.ext_lowlatency);
  add_ext(exts, openext::kCompression, m.ext_compression);
  add_ext(exts, openext::kSouth, m.ext_south);
  const auto header =
      static_cast<std::uint8_t>(tid::kOpen | (kAck ? tflag::kA : 0) | (lease->seconds ? tflag::kOpenT : 0));
  if (!write_header_and_exts_flag(w, header, !exts.empty())) return didnt_write();
  if (!Qurel080::write_varint(w, lease->value) || !Qurel080::write_varint(w, m.initial_sn)) return didnt_write();
  if constexpr (!kAck) {
    if (!Qurel080::write_bytes(w, m.cookie.bytes())) return didnt_write();
  }
  return write_extensions(w, exts);
}

template <ByteWriter W>
WriteResult write_body(W& w, const InitSyn& m) { return write_init(w, m); }
template <ByteWriter W>
WriteResult write_body(W& w, const InitAck& m) { return write_init(w, m); }
template <ByteWriter W>
WriteResult write_body(W& w, const OpenSyn& m) { return write_open(w, m); }
template <ByteWriter W>
WriteResult write_body(W& w, const OpenAck& m) { return write_open(w, m); }

template <ByteWriter W>
WriteResult write_body(W& w, const Close& m) {
  if (!w.write_u8(static_cast<std::uint8_t>(tid::kClose | (m.session ? tflag::kCloseS : 0)))) return didnt_write();
  return w.write_u8(m.reason);
}

template <ByteWriter W>
WriteResult write_body(W& w, const KeepAlive&) { return w.write_u8(tid::kKeepAlive); }

template <ByteWriter W>
WriteResult write_qos_ext(W& w, Priority p, bool more) {
  return net::write_ext_q64(w, kFrameExtQos, static_cast<std::uint8_t>(p), more);
}

template <ByteWriter W>
WriteResult write_frame_head(W& w, const FrameHeader& h) {
  const bool qos = h.ext_qos != Priority::Data;
  const auto header = static_cast<std::uint8_t>(tid::kFrame | (h.reliability == Reliability::Reliable ? tflag::kR : 0));
  if (!write_header_and_exts_flag(w, header, qos) || !Qurel080::write_varint(w, h.sn)) return didnt_write();
  if (qos) return write_qos_ext(w, h.ext_qos, false);
  return {};
}

template <ByteWriter W>
WriteResult write_body(W& w, const Frame& m) {
  if (!write_frame_head(w, m.header())) return didnt_write();
  for (const auto& nm : m.payload) {
    if (!net::write_message(w, NetworkMessageRef(nm))) return didnt_write();
  }
  return {};
}

template <ByteWriter W>
WriteResult write_fragment_head(W& w, const FragmentHeader& h) {
  const int count = (h.ext_qos != Priority::Data ? 1 : 0) + (h.ext_first ? 1 : 0) + (h.ext_drop ? 1 : 0);
  int left = count;
  const auto header = static_cast<std::uint8_t>(tid::kFragment |
                                                (h.reliability == Reliability::Reliable ? tflag::kR : 0) |
                                                (h.more ? tflag::kM : 0));
  if (!write_header_and_exts_flag(w, header, count != 0) || !Qurel080::write_varint(w, h.sn)) return didnt_write();
  if (h.ext_qos != Priority::Data && !write_qos_ext(w, h.ext_qos, --left != 0)) return didnt_write();
  if (h.ext_first && !w.write_u8(static_cast<std::uint8_t>(kFragmentExtFirst | more_bit(--left != 0)))) {
    return didnt_write();
  }
  if (h.ext_drop && !w.write_u8(static_cast<std::uint8_t>(kFragmentExtDrop | more_bit(--left != 0)))) {
    return didnt_write();
  }
  return {};
}

template <ByteWriter W>
WriteResult write_body(W& w, const Fragment& m) {
  if (!write_fragment_head(w, m.header())) return didnt_write();
  return w.write_exact(m.payload.bytes());
}

template <ByteWriter W>
WriteResult write_body(W& w, const Join& m) {
  const auto lease = wire_lease(m.lease, LeaseRule::WholeMillis);
  if (!lease) return didnt_write();
  const bool s = size_params_sent(m.resolution, m.batch_size);
  const int count = (m.ext_qos ? 1 : 0) + (m.ext_shm ? 1 : 0) + (m.ext_patch != 0 ? 1 : 0);
  int left = count;
  const auto header =
      static_cast<std::uint8_t>(tid::kJoin | (lease->seconds ? tflag::kJoinT : 0) | (s ? tflag::kS : 0));
  if (!write_header_and_exts_flag(w, header, count != 0) || !w.write_u8(m.version)) return didnt_write();
  if (!write_role_and_id(w, m.whatami, m.qid)) return didnt_write();
  if (s && !write_size_params(w, m.resolution, m.batch_size)) return didnt_write();
  if (!Qurel080::write_varint(w, lease->value) || !Qurel080::write_varint(w, m.next_sn.reliable) ||
      !Qurel080::write_varint(w, m.next_sn.best_effort)) {
    return didnt_write();
  }
  if (m.ext_qos) {
    std::size_t len = 0;
    for (const auto& sn : *m.ext_qos) len += Qurel080::varint_len(sn.reliable) + Qurel080::varint_len(sn.best_effort);
    if (!net::write_ext_qbuf_head(w, joinext::kQos, len, --left != 0)) return didnt_write();
    for (const auto& sn : *m.ext_qos) {
      if (!Qurel080::write_varint(w, sn.reliable) || !Qurel080::write_varint(w, sn.best_effort)) return didnt_write();
    }
  }
  if (m.ext_shm && !write_extension(w, QExtUnknown{joinext::kShm, m.ext_shm->value}, --left != 0)) {
    return didnt_write();
  }
  if (m.ext_patch != 0 && !net::write_ext_q64(w, joinext::kPatch, m.ext_patch, --left != 0)) return didnt_write();
  return {};
}

template <ByteWriter W>
WriteResult write_body(W& w, const TransportOam& m) {
  const auto header = static_cast<std::uint8_t>(tid::kOam | net::oam_body_encoding(m.body));
  if (!w.write_u8(header) || !Qurel080::write_varint(w, m.id)) return didnt_write();
  return net::write_oam_body(w, m.body);
}

template <ByteWriter W, class Write>
WriteResult rewinding(W& w, Write&& write) {
  const auto mark = w.mark();
  const WriteResult result = write();
  if (!result) w.rewind(mark);
  return result;
}

template <ByteWriter W>
WriteResult write_message(W& w, const TransportMessage& msg) {
  return rewinding(w, [&] { return std::visit([&](const auto& body) { return write_body(w, body); }, msg.body); });
}

// ---------------------------------------------------------------------------------------------
// Readers (may leave the reader advanced on failure: read_message rewinds)

template <ByteReader R>
ReadResult<void> read_init(R& r, std::uint8_t header, TransportBody& out) {
  const bool ack = has_flag(header, tflag::kA);
  auto version = r.read_u8();
  if (!version) return didnt_read();
  auto who = read_role_and_id(r);
  if (!who) return didnt_read();
  Resolution resolution;
  std::uint16_t batch_size = kDefaultBatchSize;
  if (has_flag(header, tflag::kS) && !read_size_params(r, resolution, batch_size)) return didnt_read();
  auto fill = [&](auto& m) -> ReadResult<void> {
    if (!has_flag(header, tflag::kX)) return {};
    return read_extension_chain(r, ack ? "InitAck" : "InitSyn", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      switch (ext.header) {
        case initext::kQos: take_ext(m.ext_qos, std::move(ext)); return true;
        case initext::kQosLink: take_ext(m.ext_qos_link, std::move(ext)); return true;
        case initext::kShm: take_ext(m.ext_shm, std::move(ext)); return true;
        case initext::kAuth: take_ext(m.ext_auth, std::move(ext)); return true;
        case initext::kMlink: take_ext(m.ext_mlink, std::move(ext)); return true;
        case initext::kLowLatency: take_ext(m.ext_lowlatency, std::move(ext)); return true;
        case initext::kCompression: take_ext(m.ext_compression, std::move(ext)); return true;
        case initext::kPatch:
          if (!net::q64_as<std::uint8_t>(ext)) return didnt_read();
          take_ext(m.ext_patch, std::move(ext));
          return true;
        case initext::kRegionName: take_ext(m.ext_region_name, std::move(ext)); return true;
        default: return false;
      }
    });
  };
  if (ack) {
    auto cookie = Qurel080::read_bytes_slice(r, kMaxInitCookieLen);
    if (!cookie) return didnt_read();
    InitAck m{.version = *version,
              .whatami = who->whatami,
              .qid = who->qid,
              .resolution = resolution,
              .batch_size = batch_size,
              .cookie = std::move(*cookie)};
    if (!fill(m)) return didnt_read();
    out = std::move(m);
  } else {
    InitSyn m{.version = *version, .whatami = who->whatami, .qid = who->qid, .resolution = resolution, .batch_size = batch_size};
    if (!fill(m)) return didnt_read();
    out = std::move(m);
  }
  return {};
}

template <ByteReader R>
ReadResult<void> read_open(R& r, std::uint8_t header, TransportBody& out) {
  const bool ack = has_flag(header, tflag::kA);
  auto lease = read_lease(r, has_flag(header, tflag::kOpenT));
  if (!lease) return didnt_read();
  auto sn = Qurel080Bounded<std::uint32_t>::read(r);
  if (!sn) return didnt_read();
  auto fill = [&](auto& m, std::uint8_t mlink_header) -> ReadResult<void> {
    if (!has_flag(header, tflag::kX)) return {};
    return read_extension_chain(r, ack ? "OpenAck" : "OpenSyn", [&](QExtUnknown&& ext) -> ReadResult<bool> {
      if (ext.header == mlink_header) {
        take_ext(m.ext_mlink, std::move(ext));
        return true;
      }
      switch (ext.header) {
        case openext::kQos: take_ext(m.ext_qos, std::move(ext)); return true;
        case openext::kShm: take_ext(m.ext_shm, std::move(ext)); return true;
        case openext::kAuth: take_ext(m.ext_auth, std::move(ext)); return true;
        case openext::kLowLatency: take_ext(m.ext_lowlatency, std::move(ext)); return true;
        case openext::kCompression: take_ext(m.ext_compression, std::move(ext)); return true;
        case openext::kSouth:
          take_ext(m.ext_south, QExtUnknown{ext.header, std::get<std::uint64_t>(ext.body) & 0xFF});
          return true;
        default: return false;
      }
    });
  };
  if (ack) {
    OpenAck m{.lease = *lease, .initial_sn = *sn};
    if (!fill(m, openext::kMlinkAck)) return didnt_read();
    out = std::move(m);
  } else {
    auto cookie = Qurel080::read_bytes_slice(r);
    if (!cookie) return didnt_read();
    OpenSyn m{.lease = *lease, .initial_sn = *sn, .cookie = std::move(*cookie)};
    if (!fill(m, openext::kMlink)) return didnt_read();
    out = std::move(m);
  }
  return {};
}

// Extensions of a message that knows none: skipped, an unknown mandatory one fails.
template <ByteReader R>
ReadResult<void> skip_exts(R& r, std::uint8_t header, std::string_view message) {
  if (!has_flag(header, tflag::kX)) return {};
  return read_extension_chain(r, message, net::no_known_ext);
}

template <ByteReader R>
ReadResult<void> read_close(R& r, std::uint8_t header, TransportBody& out) {
  auto reason = r.read_u8();
  if (!reason) return didnt_read();
  // A Close is honoured whatever its extensions say, mandatory ones included.
  if (has_flag(header, tflag::kX) && !read_extensions(r)) return didnt_read();
  out = Close{*reason, has_flag(header, tflag::kCloseS)};
  return {};
}

// The frame/fragment QoS extension: the priority in bits 0-2 of its value.
Priority qos_priority(const QExtUnknown& ext) {
  return static_cast<Priority>(std::get<std::uint64_t>(ext.body) & 0x07);
}

template <ByteReader R>
ReadResult<FrameHeader> read_frame_head(R& r) {
  auto mark = r.mark();
  auto header = r.read_u8();
  if (header && message_id(*header) == tid::kFrame) {
    FrameHeader h;
    h.reliability = has_flag(*header, tflag::kR) ? Reliability::Reliable : Reliability::BestEffort;
    auto sn = Qurel080Bounded<std::uint32_t>::read(r);
    if (sn) {
      h.sn = *sn;
      auto exts = !has_flag(*header, tflag::kX)
                      ? ReadResult<void>{}
                      : read_extension_chain(r, "Frame", [&](QExtUnknown&& ext) -> ReadResult<bool> {
                          if (ext.header != kFrameExtQos) return false;
                          h.ext_qos = qos_priority(ext);
                          return true;
                        });
      if (exts) return h;
    }
  }
  r.rewind(mark);
  return didnt_read();
}

template <ByteReader R>
ReadResult<void> read_fragment(R& r, std::uint8_t header, TransportBody& out) {
  Fragment m;
  m.reliability = has_flag(header, tflag::kR) ? Reliability::Reliable : Reliability::BestEffort;
  m.more = has_flag(header, tflag::kM);
  auto sn = Qurel080Bounded<std::uint32_t>::read(r);
  if (!sn) return didnt_read();
  m.sn = *sn;
  if (has_flag(header, tflag::kX) && !read_extension_chain(r, "Fragment", [&](QExtUnknown&& ext) -> ReadResult<bool> {
        switch (ext.header) {
          case kFrameExtQos: m.ext_qos = qos_priority(ext); return true;
          case kFragmentExtFirst: m.ext_first = true; return true;
          case kFragmentExtDrop: m.ext_drop = true; return true;
          default: return false;
        }
      })) {
    return didnt_read();
  }
  auto payload = r.read_slice(r.remaining());
  if (!payload) return didnt_read();
  m.payload = std::move(*payload);
  out = std::move(m);
  return {};
}

template <ByteReader R>
ReadResult<std::array<PrioritySn, kPriorityCount>> read_join_qos(R& r) {
  std::array<PrioritySn, kPriorityCount> out{};
  for (auto& sn : out) {
    auto rel = Qurel080Bounded<std::uint32_t>::read(r);
    if (!rel) return didnt_read();
    auto be = Qurel080Bounded<std::uint32_t>::read(r);
    if (!be) return didnt_read();
    sn = PrioritySn{*rel, *be};
  }
  return out;
}

template <ByteReader R>
ReadResult<void> read_join(R& r, std::uint8_t header, TransportBody& out) {
  auto version = r.read_u8();
  if (!version) return didnt_read();
  auto who = read_role_and_id(r);
  if (!who) return didnt_read();
  Join m{.version = *version, .whatami = who->whatami, .qid = who->qid};
  if (has_flag(header, tflag::kS) && !read_size_params(r, m.resolution, m.batch_size)) return didnt_read();
  auto lease = read_lease(r, has_flag(header, tflag::kJoinT));
  if (!lease) return didnt_read();
  m.lease = *lease;
  auto rel = Qurel080Bounded<std::uint32_t>::read(r);
  if (!rel) return didnt_read();
  auto be = Qurel080Bounded<std::uint32_t>::read(r);
  if (!be) return didnt_read();
  m.next_sn = PrioritySn{*rel, *be};
  if (has_flag(header, tflag::kX) && !read_extension_chain(r, "Join", [&](QExtUnknown&& ext) -> ReadResult<bool> {
        switch (ext.header) {
          case joinext::kQos: {
            auto sns = net::parse_ext_body(ext, [](QBufReader& br) { return read_join_qos(br); });
            if (!sns) return didnt_read();
            m.ext_qos = *sns;
            return true;
          }
          case joinext::kShm: m.ext_shm = ExtQBuf{std::get<buffers::QBuf>(ext.body)}; return true;
          case joinext::kPatch: {
            auto patch = net::q64_as<std::uint8_t>(ext);
            if (!patch) return didnt_read();
            m.ext_patch = *patch;
            return true;
          }
          default: return false;
        }
      })) {
    return didnt_read();
  }
  out = std::move(m);
  return {};
}

template <ByteReader R>
ReadResult<void> read_oam(R& r, std::uint8_t header, TransportBody& out) {
  auto id = Qurel080Bounded<std::uint16_t>::read(r);
  if (!id) return didnt_read();
  TransportOam m{*id, {}};
  if (!skip_exts(r, header, "OAM") || !net::read_oam_body(r, header, m.body)) return didnt_read();
  out = std::move(m);
  return {};
}

// The network messages of a frame whose header was read: up to the first bytes that are
// not one.
void read_frame_payload(QSliceReader& r, Reliability reliability, std::vector<NetworkMessage>& out) {
  while (r.can_read()) {
    auto next = r.peek_u8();
    if (!next || !is_network_message_id(message_id(*next))) return;
    auto m = net::read_message(r, reliability);
    if (!m) return;
    out.push_back(std::move(*m));
  }
}

ReadResult<TransportMessage> read_message(QSliceReader& r) {
  auto mark = r.mark();
  auto header = r.peek_u8();
  if (!header) return didnt_read();
  if (message_id(*header) == tid::kFrame) {
    auto head = read_frame_head(r);
    if (!head) return didnt_read();
    Frame f{head->reliability, head->sn, head->ext_qos, {}};
    read_frame_payload(r, f.reliability, f.payload);
    return TransportMessage{std::move(f)};
  }
  (void)r.read_u8();
  ReadResult<TransportMessage> result(std::in_place, TransportMessage{KeepAlive{}});
  ReadResult<void> ok = didnt_read();
  switch (message_id(*header)) {
    case tid::kOam: ok = read_oam(r, *header, result->body); break;
    case tid::kInit: ok = read_init(r, *header, result->body); break;
    case tid::kOpen: ok = read_open(r, *header, result->body); break;
    case tid::kClose: ok = read_close(r, *header, result->body); break;
    case tid::kKeepAlive: ok = skip_exts(r, *header, "KeepAlive"); break;
    case tid::kFragment: ok = read_fragment(r, *header, result->body); break;
    case tid::kJoin: ok = read_join(r, *header, result->body); break;
    default: break;
  }
  if (!ok) {
    r.rewind(mark);
    return didnt_read();
  }
  return result;
}

}  // namespace

WriteResult write_transport_message(BBuf& w, const TransportMessage& msg) { return write_message(w, msg); }
WriteResult write_transport_message(VecWriter& w, const TransportMessage& msg) { return write_message(w, msg); }
ReadResult<TransportMessage> read_transport_message(QSliceReader& r) { return read_message(r); }

WriteResult write_frame_header(BBuf& w, const FrameHeader& header) {
  return rewinding(w, [&] { return write_frame_head(w, header); });
}
WriteResult write_fragment_header(BBuf& w, const FragmentHeader& header) {
  return rewinding(w, [&] { return write_fragment_head(w, header); });
}

// ---------------------------------------------------------------------------------------------
// FrameReader

std::optional<FrameReader> FrameReader::open(QSliceReader& r) {
  auto head = read_frame_head(r);
  if (!head) return std::nullopt;
  return FrameReader(r, *head);
}

FrameReader::FrameReader(FrameReader&& other) noexcept
    : r_(std::exchange(other.r_, nullptr)), header_(other.header_), done_(other.done_) {}

FrameReader::~FrameReader() {
  if (r_ == nullptr) return;
  while (next()) {
  }
}

std::optional<NetworkMessage> FrameReader::next() {
  // One object returned on every path, so it is made in the caller's place and read where
  // it is: a message is never moved. It starts engaged: an empty optional of this size is
  // zero-filled whole before anything is read into it, which cost more than the decoding.
  std::optional<NetworkMessage> m(std::in_place);
  if (!done_ && r_ != nullptr) {
    auto head = r_->peek_u8();
    if (head && is_network_message_id(message_id(*head)) && net::read_message_into(*r_, header_.reliability, *m)) {
      return m;
    }
    done_ = true;
  }
  m.reset();
  return m;
}

// ---------------------------------------------------------------------------------------------
// Low-latency messages

WriteResult write_low_latency(VecWriter& w, const TransportMessageLowLatencyRef& msg) {
  return std::visit(Overloaded{[&](const NetworkMessageRef& m) { return net::write_message(w, m); },
                               [&](const Close& m) { return rewinding(w, [&] { return write_body(w, m); }); },
                               [&](const KeepAlive& m) { return write_body(w, m); }},
                    msg.body);
}

QResult<void> serialize_low_latency(std::vector<std::uint8_t>& out, const TransportMessageLowLatencyRef& msg) {
  VecWriter w(out);
  if (!write_low_latency(w, msg)) return std::unexpected(QERR("Error serializing message {}", msg));
  return {};
}

ReadResult<TransportMessageLowLatency> read_low_latency(QSliceReader& r) {
  auto mark = r.mark();
  auto header = r.peek_u8();
  if (!header) return didnt_read();
  const std::uint8_t id = message_id(*header);
  if (is_network_message_id(id)) {
    auto m = net::read_message(r, Reliability::Reliable);
    if (!m) return didnt_read();
    return TransportMessageLowLatency{std::move(*m)};
  }
  if (id != tid::kClose && id != tid::kKeepAlive) return didnt_read();
  (void)r.read_u8();
  TransportBody body{KeepAlive{}};
  const bool ok = id == tid::kClose ? read_close(r, *header, body).has_value()
                                    : skip_exts(r, *header, "KeepAlive").has_value();
  if (!ok) {
    r.rewind(mark);
    return didnt_read();
  }
  if (const auto* close = std::get_if<Close>(&body)) return TransportMessageLowLatency{*close};
  return TransportMessageLowLatency{KeepAlive{}};
}

}  // namespace qurel::codec
