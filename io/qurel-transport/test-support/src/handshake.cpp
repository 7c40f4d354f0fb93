#include <qurel/transport_test/handshake.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/transport/unicast/establishment/compute_sn.hpp>
#include <qurel/transport/unicast/establishment/cookie.hpp>
#include <qurel/transport/unicast/establishment/ext/compression.hpp>
#include <qurel/transport/unicast/establishment/ext/lowlatency.hpp>
#include <qurel/transport/unicast/establishment/ext/qos.hpp>
#include <qurel/transport/unicast/establishment/ext/region_name.hpp>
#include <qurel/transport/unicast/establishment/ext/shm.hpp>

#include <algorithm>
#include <array>
#include <variant>

namespace qurel::transport_test {

namespace {

namespace ext = establishment::ext;
using protocol::Bits;
using protocol::Resolution;

// Encodes `body` as its sender would and decodes it as its receiver would.
template <class Body>
QResult<Body> over_the_wire(Body body) {
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  if (!codec::write_transport_message(w, message::TransportMessage{std::move(body)})) {
    return std::unexpected(QError("the message cannot be encoded"));
  }
  auto slice = buffers::QSlice::from_vec(std::move(bytes));
  buffers::QSliceReader r(slice);
  auto decoded = codec::read_transport_message(r);
  if (!decoded || !std::holds_alternative<Body>(decoded->body)) {
    return std::unexpected(QError("the message cannot be decoded"));
  }
  return std::get<Body>(std::move(decoded->body));
}

template <class Body>
QResult<Body> deliver(Body body, const std::function<void(Body&)>& hook) {
  auto received = QTRY(over_the_wire(std::move(body)));
  if (hook) hook(received);
  return received;
}

Bits narrower(Bits a, Bits b) { return static_cast<std::uint8_t>(a) <= static_cast<std::uint8_t>(b) ? a : b; }

// Each side's handshake: its extension objects and its negotiation state.
struct Negotiation {
  const HandshakeSide& side;
  ext::qos::QoSFsm qos_fsm;
  ext::auth::AuthFsm auth_fsm;
  ext::MultiLinkFsm mlink_fsm;
  ext::LowLatencyFsm lowlatency_fsm;
  ext::CompressionFsm compression_fsm;
  ext::PatchFsm patch_fsm;
  ext::RegionNameFsm region_fsm;
  // Present only with a shared-memory context, as in the state machines.
  std::optional<ext::ShmFsm> shm_fsm;

  Resolution resolution;
  std::uint16_t batch_size;
  ext::qos::State qos = ext::qos::State::off();
  bool lowlatency;
  bool compression;
  ext::PatchType patch = 0;

  explicit Negotiation(const HandshakeSide& s)
      : side(s),
        auth_fsm(s.auth),
        mlink_fsm(s.multilink.fsm()),
        region_fsm(s.region_name),
        shm_fsm(s.shm ? std::optional<ext::ShmFsm>(ext::ShmFsm(*s.shm)) : std::nullopt),
        resolution(s.resolution),
        batch_size(std::min(s.batch_size, s.link_mtu)),
        lowlatency(s.is_lowlatency),
        compression(s.is_compression) {}

  SideOutcome outcome(const protocol::QurelIdProto& peer_qid, protocol::WhatAmI peer_whatami,
                      std::optional<crypto::QPublicKey> multilink,
                      std::optional<protocol::RegionName> peer_region) const {
    return SideOutcome{.peer_qid = peer_qid,
                       .peer_whatami = peer_whatami,
                       .resolution = resolution,
                       .batch_size = batch_size,
                       .is_qos = qos.is_qos(),
                       .priorities = qos.priorities(),
                       .reliability = qos.reliability(),
                       .multilink = std::move(multilink),
                       .is_lowlatency = lowlatency,
                       .is_compression = compression,
                       .patch = patch,
                       .peer_region_name = std::move(peer_region)};
  }
};

class Run {
 public:
  Run(HandshakeSide& opener, HandshakeSide& acceptor, const HandshakeHooks& hooks)
      : opener_(opener), acceptor_(acceptor), hooks_(hooks), open_(opener), accept_(acceptor) {}

  HandshakeResult run() {
    if (auto failed = open_side(); !failed) result_.opener_error = failed.error();
    return std::move(result_);
  }

 private:
  // The opener's whole handshake; the acceptor's steps run where its messages arrive.
  QResult<void> open_side() {
    const auto endpoint = QTRY(protocol::EndPoint::from_str(opener_.endpoint));
    open_.qos = QTRY(ext::qos::StateOpen::create(opener_.is_qos, endpoint));
    mlink_open_ = ext::MultiLink::open(opener_.max_links > 1);
    auth_open_ = ext::auth::StateOpen::create(opener_.auth, opener_.prng);

    // send_init_syn
    message::InitSyn syn{.whatami = opener_.whatami,
                         .qid = opener_.qid,
                         .resolution = open_.resolution,
                         .batch_size = open_.batch_size};
    const auto qos = open_.qos_fsm.send_init_syn(open_.qos);
    syn.ext_qos = qos.ext_qos;
    syn.ext_qos_link = qos.ext_qos_link;
    if (open_.shm_fsm) syn.ext_shm = open_.shm_fsm->send_init_syn();
    syn.ext_auth = QTRY(open_.auth_fsm.send_init_syn(auth_open_));
    syn.ext_mlink = open_.mlink_fsm.send_init_syn(mlink_open_);
    syn.ext_lowlatency = open_.lowlatency_fsm.send_init_syn(open_.lowlatency);
    syn.ext_compression = open_.compression_fsm.send_init_syn(open_.compression);
    syn.ext_patch = open_.patch_fsm.send_init_syn();
    syn.ext_region_name = open_.region_fsm.send_init_syn();
    result_.init_syn = QTRY(deliver(std::move(syn), hooks_.init_syn));

    auto ack = accept_init(*result_.init_syn);
    if (!ack) {
      result_.acceptor_error = ack.error();
      return {};
    }
    result_.init_ack = QTRY(deliver(std::move(*ack), hooks_.init_ack));
    const message::InitAck& init_ack = *result_.init_ack;

    // recv_init_ack
    const auto own_frame = open_.resolution.get(Resolution::Field::FrameSN);
    const auto own_request = open_.resolution.get(Resolution::Field::RequestID);
    const auto ack_frame = init_ack.resolution.get(Resolution::Field::FrameSN);
    const auto ack_request = init_ack.resolution.get(Resolution::Field::RequestID);
    if (ack_frame > own_frame) {
      return std::unexpected(QERR("Invalid FrameSN resolution on harness: {} > {}", protocol::bits_debug_name(ack_frame),
                                  protocol::bits_debug_name(own_frame)));
    }
    if (ack_request > own_request) {
      return std::unexpected(QERR("Invalid RequestID resolution on harness: {} > {}",
                                  protocol::bits_debug_name(ack_request), protocol::bits_debug_name(own_request)));
    }
    open_.resolution = Resolution::from_u8(init_ack.resolution.as_u8() & 0x0F);
    open_.batch_size = std::min(open_.batch_size, init_ack.batch_size);
    QTRY(open_.qos_fsm.recv_init_ack(open_.qos, {init_ack.ext_qos, init_ack.ext_qos_link}));
    if (open_.shm_fsm) acceptor_segment_ = open_.shm_fsm->recv_init_ack(init_ack.ext_shm);
    QTRY(open_.auth_fsm.recv_init_ack(auth_open_, init_ack.ext_auth));
    QTRY(open_.mlink_fsm.recv_init_ack(mlink_open_, init_ack.ext_mlink));
    open_.lowlatency_fsm.recv_init_ack(open_.lowlatency, init_ack.ext_lowlatency);
    open_.compression_fsm.recv_init_ack(open_.compression, init_ack.ext_compression);
    QTRY(open_.patch_fsm.recv_init_ack(open_.patch, init_ack.ext_patch));
    QTRY(open_.region_fsm.recv_init_ack(region_open_, init_ack.ext_region_name));

    // send_open_syn
    message::OpenSyn open_syn{.lease = opener_.lease, .cookie = init_ack.cookie};
    if (open_.shm_fsm) open_syn.ext_shm = open_.shm_fsm->send_open_syn(acceptor_segment_);
    open_syn.ext_auth = QTRY(open_.auth_fsm.send_open_syn(auth_open_));
    open_syn.ext_mlink = open_.mlink_fsm.send_open_syn(mlink_open_);
    const auto peer_region = open_.region_fsm.send_open_syn(region_open_);
    const std::uint32_t tx_sn = QTRY(establishment::compute_sn(opener_.qid, init_ack.qid, open_.resolution));
    open_syn.initial_sn = tx_sn;
    result_.open_syn = QTRY(deliver(std::move(open_syn), hooks_.open_syn));

    auto open_ack = accept_open(*result_.open_syn);
    if (!open_ack) {
      result_.acceptor_error = open_ack.error();
      return {};
    }
    result_.open_ack = QTRY(deliver(std::move(*open_ack), hooks_.open_ack));

    // recv_open_ack
    if (open_.shm_fsm) open_.shm_fsm->recv_open_ack(shm_open_, result_.open_ack->ext_shm);
    QTRY(open_.auth_fsm.recv_open_ack(auth_open_, result_.open_ack->ext_auth));
    QTRY(open_.mlink_fsm.recv_open_ack(mlink_open_, result_.open_ack->ext_mlink));
    result_.opener = open_.outcome(init_ack.qid, init_ack.whatami, mlink_open_.multilink(), peer_region);
    result_.opener->tx_initial_sn = tx_sn;
    result_.opener->rx_initial_sn = result_.open_ack->initial_sn;
    result_.opener->shm = ext::shm::outcome(shm_open_.is_shm, std::move(acceptor_segment_));
    return {};
  }

  // The acceptor's recv_init_syn and send_init_ack.
  QResult<message::InitAck> accept_init(const message::InitSyn& syn) {
    const auto endpoint = QTRY(protocol::EndPoint::from_str(acceptor_.endpoint));
    accept_.qos = QTRY(ext::qos::State::create(acceptor_.is_qos, endpoint));
    auto mlink = ext::MultiLink::accept(acceptor_.max_links > 1);
    auto auth = ext::auth::StateAccept::create(acceptor_.auth, acceptor_.prng);
    ext::region_name::StateAccept region;

    // recv_init_syn
    if (syn.version != message::kProtocolVersion) {
      return std::unexpected(QERR("Rejecting InitSyn on harness because of unsupported Qurel protocol version "
                                  "(expected: {}, received: {}) from: {}",
                                  message::kProtocolVersion, syn.version, syn.qid));
    }
    Resolution resolution = Resolution::from_u8(0);
    resolution.set(Resolution::Field::FrameSN, narrower(accept_.resolution.get(Resolution::Field::FrameSN),
                                                        syn.resolution.get(Resolution::Field::FrameSN)));
    resolution.set(Resolution::Field::RequestID, narrower(accept_.resolution.get(Resolution::Field::RequestID),
                                                          syn.resolution.get(Resolution::Field::RequestID)));
    accept_.resolution = resolution;
    accept_.batch_size = std::min(accept_.batch_size, syn.batch_size);
    QTRY(accept_.qos_fsm.recv_init_syn(accept_.qos, {syn.ext_qos, syn.ext_qos_link}));
    if (accept_.shm_fsm) opener_segment_ = accept_.shm_fsm->recv_init_syn(syn.ext_shm);
    QTRY(accept_.auth_fsm.recv_init_syn(auth, syn.ext_auth, acceptor_.prng));
    QTRY(accept_.mlink_fsm.recv_init_syn(mlink, syn.ext_mlink, acceptor_.prng));
    accept_.lowlatency_fsm.recv_init_syn(accept_.lowlatency, syn.ext_lowlatency);
    accept_.compression_fsm.recv_init_syn(accept_.compression, syn.ext_compression);
    accept_.patch_fsm.recv_init_syn(accept_.patch, syn.ext_patch);
    QTRY(accept_.region_fsm.recv_init_syn(region, syn.ext_region_name));

    // send_init_ack
    message::InitAck ack{.whatami = acceptor_.whatami,
                         .qid = acceptor_.qid,
                         .resolution = accept_.resolution,
                         .batch_size = accept_.batch_size};
    const auto qos = accept_.qos_fsm.send_init_ack(accept_.qos);
    ack.ext_qos = qos.ext_qos;
    ack.ext_qos_link = qos.ext_qos_link;
    if (accept_.shm_fsm) ack.ext_shm = accept_.shm_fsm->send_init_ack(opener_segment_);
    ack.ext_auth = QTRY(accept_.auth_fsm.send_init_ack(auth));
    ack.ext_mlink = accept_.mlink_fsm.send_init_ack(mlink);
    ack.ext_lowlatency = accept_.lowlatency_fsm.send_init_ack(accept_.lowlatency);
    ack.ext_compression = accept_.compression_fsm.send_init_ack(accept_.compression);
    ack.ext_patch = accept_.patch_fsm.send_init_ack(accept_.patch);
    ack.ext_region_name = accept_.region_fsm.send_init_ack();

    cookie_nonce_ = acceptor_.prng.next64();
    const establishment::Cookie cookie{.qid = syn.qid,
                                       .whatami = syn.whatami,
                                       .resolution = accept_.resolution,
                                       .batch_size = accept_.batch_size,
                                       .nonce = cookie_nonce_,
                                       .ext_qos = accept_.qos.to_u64(),
                                       .ext_mlink = mlink.to_cookie(),
                                       .ext_shm = false,
                                       .ext_auth = auth.to_cookie(),
                                       .ext_lowlatency = accept_.lowlatency,
                                       .ext_compression = accept_.compression,
                                       .ext_patch = accept_.patch,
                                       .ext_region_name = region.other};
    std::vector<std::uint8_t> sealed;
    if (!establishment::Qurel080Cookie(acceptor_.cipher).write(sealed, cookie, acceptor_.prng)) {
      return std::unexpected(QError("Encoding cookie failed"));
    }
    ack.cookie = buffers::QSlice::from_vec(std::move(sealed));
    return ack;
  }

  // The acceptor's recv_open_syn and send_open_ack, on the state rebuilt from the cookie.
  QResult<message::OpenAck> accept_open(const message::OpenSyn& open_syn) {
    auto cookie = establishment::Qurel080Cookie(acceptor_.cipher).read(open_syn.cookie.bytes());
    if (!cookie) return std::unexpected(QError("Decoding cookie failed"));
    if (cookie->nonce != cookie_nonce_) return std::unexpected(QError("Rejecting OpenSyn on: harness. Unknown cookie."));
    accept_.batch_size = cookie->batch_size;
    accept_.resolution = cookie->resolution;
    accept_.qos = QTRY(ext::qos::State::try_from_u64(cookie->ext_qos));
    const auto mlink = ext::multilink::StateAccept::from_cookie(cookie->ext_mlink);
    const auto auth = ext::auth::StateAccept::from_cookie(cookie->ext_auth);
    accept_.lowlatency = cookie->ext_lowlatency;
    accept_.compression = cookie->ext_compression;
    accept_.patch = cookie->ext_patch;
    const ext::region_name::StateAccept region{cookie->ext_region_name};

    // recv_open_syn
    ext::shm::StateAccept shm_state{cookie->ext_shm};
    if (accept_.shm_fsm) accept_.shm_fsm->recv_open_syn(shm_state, open_syn.ext_shm);
    const auto user = QTRY(accept_.auth_fsm.recv_open_syn(auth, open_syn.ext_auth));
    QTRY(accept_.mlink_fsm.recv_open_syn(mlink, open_syn.ext_mlink));

    // send_open_ack
    message::OpenAck ack{.lease = acceptor_.lease};
    if (accept_.shm_fsm) ack.ext_shm = accept_.shm_fsm->send_open_ack(shm_state);
    ack.ext_auth = QTRY(accept_.auth_fsm.send_open_ack(auth));
    ack.ext_mlink = accept_.mlink_fsm.send_open_ack(mlink);
    const auto peer_region = accept_.region_fsm.send_open_ack(region);
    const std::uint32_t tx_sn = QTRY(establishment::compute_sn(acceptor_.qid, cookie->qid, accept_.resolution));
    ack.initial_sn = tx_sn;

    result_.acceptor = accept_.outcome(cookie->qid, cookie->whatami, mlink.multilink(), peer_region);
    result_.acceptor->auth_id = user;
    result_.acceptor->tx_initial_sn = tx_sn;
    result_.acceptor->rx_initial_sn = open_syn.initial_sn;
    result_.acceptor->shm = ext::shm::outcome(shm_state.is_shm, std::move(opener_segment_));
    return ack;
  }

  HandshakeSide& opener_;
  HandshakeSide& acceptor_;
  const HandshakeHooks& hooks_;
  Negotiation open_;
  Negotiation accept_;
  ext::multilink::StateOpen mlink_open_;
  ext::auth::StateOpen auth_open_;
  ext::region_name::StateOpen region_open_;
  ext::shm::StateOpen shm_open_;
  // The peers' auth segments, kept by each side from the Init exchange to the outcome.
  std::optional<transport::AuthSegment> acceptor_segment_;
  std::optional<transport::AuthSegment> opener_segment_;
  std::uint64_t cookie_nonce_ = 0;
  HandshakeResult result_;
};

}  // namespace

HandshakeSide make_side(std::uint8_t seed) {
  std::array<std::uint8_t, crypto::ChaCha20Generator::seed_size> seed_bytes{};
  seed_bytes.fill(seed);
  auto prng = crypto::ChaCha20Generator::from_seed(seed_bytes);
  std::array<std::uint8_t, crypto::BlockCipher::key_size> key{};
  prng.fill(key);
  auto cipher = crypto::BlockCipher::create(key);
  return HandshakeSide{.qid = protocol::QurelIdProto::rand(), .prng = std::move(prng), .cipher = std::move(cipher)};
}

std::string HandshakeResult::error() const {
  if (acceptor_error) return acceptor_error->message();
  if (opener_error) return opener_error->message();
  return "";
}

HandshakeResult run_handshake(HandshakeSide& opener, HandshakeSide& acceptor, const HandshakeHooks& hooks) {
  return Run(opener, acceptor, hooks).run();
}

}  // namespace qurel::transport_test
