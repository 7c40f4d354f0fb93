#include <qurel/transport/internal/unicast/establishment/ext/shm.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/qurel080_bounded.hpp>
#include <qurel/log/log.hpp>

#include "ext_support.hpp"

namespace qurel::transport::establishment::ext {

namespace {

using codec::Qurel080;

constexpr std::string_view kShmRecvInitSyn = "Shm extension - Recv InitSyn.";
constexpr std::string_view kShmRecvInitAck = "Shm extension - Recv InitAck.";
constexpr std::string_view kShmRecvOpenSyn = "Shm extension - Recv OpenSyn.";
constexpr std::string_view kShmRecvOpenAck = "Shm extension - Recv OpenAck.";

// Why shared memory stays off, at trace level: a peer without it is no news.
void shm_off(std::string_view label, std::string_view why) {
  QLOG(trace, "qurel::transport::establishment::shm", "{} {}", label, why);
}

std::optional<AuthSegment> open_peer_segment(std::uint32_t id, std::string_view label) {
  auto segment = AuthSegment::open(id);
  if (!segment) {
    shm_off(label, segment.error().message());
    return std::nullopt;
  }
  return std::move(*segment);
}

}  // namespace

namespace shm {

buffers::QBuf encode_init_ack(const InitAck& body) {
  std::vector<std::uint8_t> out;
  buffers::VecWriter w(out);
  (void)Qurel080::write_varint(w, body.challenge);  // a vector writer takes everything
  (void)Qurel080::write_varint(w, body.segment_id);
  return buffers::QBuf::from(buffers::QSlice::from_vec(std::move(out)));
}

buffers::ReadResult<InitAck> decode_init_ack(const buffers::QBuf& body) {
  auto slice = detail::body_slice(body);
  buffers::QSliceReader r(slice);
  auto challenge = Qurel080::read_varint(r);
  if (!challenge) return buffers::didnt_read();
  auto id = codec::Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) return buffers::didnt_read();
  return InitAck{*challenge, *id};
}

std::optional<TransportShmConfig> outcome(bool is_shm, std::optional<AuthSegment> peer_segment) {
  if (!is_shm || !peer_segment) return std::nullopt;
  return TransportShmConfig::create(std::move(*peer_segment));
}

}  // namespace shm

message::ExtQBuf ShmFsm::send_init_syn() const {
  std::vector<std::uint8_t> out;
  buffers::VecWriter w(out);
  (void)Qurel080::write_varint(w, own_->id());
  return message::ExtQBuf{buffers::QBuf::from(buffers::QSlice::from_vec(std::move(out)))};
}

std::optional<AuthSegment> ShmFsm::recv_init_syn(const std::optional<message::ExtQBuf>& ext) const {
  if (!ext) return std::nullopt;
  auto slice = detail::body_slice(ext->value);
  buffers::QSliceReader r(slice);
  auto id = codec::Qurel080Bounded<std::uint32_t>::read(r);
  if (!id) {
    shm_off(kShmRecvInitSyn, "Decoding error.");
    return std::nullopt;
  }
  return open_peer_segment(*id, kShmRecvInitSyn);
}

std::optional<message::ExtQBuf> ShmFsm::send_init_ack(const std::optional<AuthSegment>& opener_segment) const {
  if (!opener_segment) return std::nullopt;
  return message::ExtQBuf{shm::encode_init_ack({opener_segment->challenge(), own_->id()})};
}

std::optional<AuthSegment> ShmFsm::recv_init_ack(const std::optional<message::ExtQBuf>& ext) const {
  if (!ext) return std::nullopt;
  auto body = shm::decode_init_ack(ext->value);
  if (!body) {
    shm_off(kShmRecvInitAck, "Decoding error.");
    return std::nullopt;
  }
  if (!own_->segment().validate_challenge(body->challenge, kShmRecvInitAck)) return std::nullopt;
  return open_peer_segment(body->segment_id, kShmRecvInitAck);
}

std::optional<message::ExtQ64> ShmFsm::send_open_syn(const std::optional<AuthSegment>& acceptor_segment) const {
  if (!acceptor_segment) return std::nullopt;
  return message::ExtQ64{acceptor_segment->challenge()};
}

void ShmFsm::recv_open_syn(shm::StateAccept& state, const std::optional<message::ExtQ64>& ext) const {
  if (ext && own_->segment().validate_challenge(ext->value, kShmRecvOpenSyn)) state.is_shm = true;
}

std::optional<message::ExtQ64> ShmFsm::send_open_ack(const shm::StateAccept& state) const {
  if (!state.is_shm) return std::nullopt;
  return message::ExtQ64{1};
}

void ShmFsm::recv_open_ack(shm::StateOpen& state, const std::optional<message::ExtQ64>& ext) const {
  if (!ext) return;
  if (ext->value != 1) {
    shm_off(kShmRecvOpenAck, "Invalid value.");
    return;
  }
  state.is_shm = true;
}

}  // namespace qurel::transport::establishment::ext
