#include "negotiation.hpp"

#include <qurel/buffers/bbuf.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/unicast/establishment/compute_sn.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>

#include <algorithm>
#include <utility>

namespace qurel::transport::establishment {

namespace {

constexpr std::string_view kNegotiationLog = "qurel::transport::unicast::establishment";

using protocol::Bits;
using protocol::Resolution;
namespace reason = message::close_reason;

std::unexpected<StepError> generic(QError error) { return std::unexpected(StepError{std::move(error), reason::kGeneric}); }
std::unexpected<StepError> invalid(QError error) { return std::unexpected(StepError{std::move(error), reason::kInvalid}); }

Bits narrower_bits(Bits a, Bits b) { return static_cast<std::uint8_t>(a) <= static_cast<std::uint8_t>(b) ? a : b; }

const ext::auth::Auth& auth_of(const HandshakeSettings& settings) {
  static const ext::auth::Auth kNone{};
  return settings.auth ? *settings.auth : kNone;
}

Negotiated starting(const HandshakeSettings& settings, std::uint16_t link_mtu, ext::qos::State qos) {
  return Negotiated{.resolution = settings.resolution,
                    .batch_size = std::min(settings.batch_size, link_mtu),
                    .qos = qos,
                    .lowlatency = settings.is_lowlatency,
                    .compression = settings.is_compression,
                    .patch = 0};
}

// The bound a received ext_south names. Error: a value other than 0 or 1 (GENERIC).
StepResult<std::optional<protocol::Bound>> bound_of(const std::optional<message::ExtQ64>& ext_south) {
  if (!ext_south) return std::optional<protocol::Bound>{};
  QResult<protocol::Bound> bound = message::south_bound(*ext_south);
  if (!bound) return generic(std::move(bound.error()));
  return std::optional<protocol::Bound>(*bound);
}

// The refusal of a batch size too small for any message, on the side that sees it.
StepResult<void> check_batch_size(std::string_view message, std::string_view link, std::uint16_t batch_size) {
  if (batch_size >= min_batch_size()) return {};
  return invalid(QERR("Rejecting {} on {} because its batch size of {} bytes cannot carry a message (at least {})",
                      message, link, batch_size, min_batch_size()));
}

}  // namespace

std::uint16_t min_batch_size() {
  static const std::uint16_t size = [] {
    const message::FragmentHeader widest{.reliability = protocol::Reliability::Reliable,
                                         .more = true,
                                         .sn = 0xFFFF'FFFF,
                                         .ext_qos = protocol::Priority::Control,
                                         .ext_first = true,
                                         .ext_drop = false};
    buffers::BBuf header = buffers::BBuf::with_capacity(64);
    QUREL_ASSERT(codec::write_fragment_header(header, widest).has_value(), "a Fragment header fits 64 bytes");
    const std::size_t prefix = BatchConfig{.is_streamed = true, .is_compression = true}.overhead();
    return static_cast<std::uint16_t>(prefix + header.len() + 1);
  }();
  return size;
}

ExtensionFsms::ExtensionFsms(const HandshakeSettings& settings)
    : shm(settings.shm ? std::optional<ext::ShmFsm>(ext::ShmFsm(*settings.shm)) : std::nullopt),
      auth(auth_of(settings)),
      mlink(settings.multilink ? settings.multilink->fsm() : ext::MultiLinkFsm(std::nullopt)),
      region(settings.region_name) {}

StepResult<std::optional<message::ExtQ64>> Negotiation::finish(std::vector<links::Link> links, bool is_shm) {
  std::optional<message::ExtQ64> bound;
  if (settings_->bound != nullptr && *settings_->bound) {
    const TransportPeer peer{.qid = peer_qid_,
                             .whatami = peer_whatami_,
                             .is_qos = n_.qos.is_qos(),
                             .links = std::move(links),
                             .is_shm = is_shm,
                             .region_name = peer_region_};
    QResult<std::optional<protocol::Bound>> decided = (*settings_->bound)(peer);
    if (!decided) return generic(std::move(decided.error()));
    if (*decided) bound = message::ExtQ64{static_cast<std::uint64_t>(**decided)};
  }
  QResult<std::uint32_t> sn = compute_sn(settings_->qid, peer_qid_, n_.resolution);
  if (!sn) return generic(std::move(sn.error()));
  tx_initial_sn_ = *sn;
  return bound;
}

TransportConfigUnicast Negotiation::config(std::optional<crypto::QPublicKey> multilink, bool is_shm) const {
  return TransportConfigUnicast{.qid = peer_qid_,
                                .whatami = peer_whatami_,
                                .region_name = peer_region_,
                                .bound = bound_,
                                .sn_resolution = n_.resolution.get(Resolution::Field::FrameSN),
                                .tx_initial_sn = tx_initial_sn_,
                                .is_qos = n_.qos.is_qos(),
                                .multilink = std::move(multilink),
                                .shm = ext::shm::outcome(is_shm, peer_segment_),
                                .is_lowlatency = n_.lowlatency,
                                .auth_id = {},
                                .patch = n_.patch};
}

// ---- opener ----

QResult<OpenNegotiation> OpenNegotiation::create(const HandshakeSettings& settings, const protocol::EndPoint& endpoint,
                                                 std::uint16_t link_mtu, crypto::ChaCha20Generator& prng) {
  ext::qos::State qos = QTRY(ext::qos::StateOpen::create(settings.is_qos, endpoint));
  OpenNegotiation open(settings, starting(settings, link_mtu, qos));
  open.mlink_ = ext::MultiLink::open(settings.max_links > 1);
  open.auth_ = ext::auth::StateOpen::create(auth_of(settings), prng);
  return open;
}

StepResult<message::InitSyn> OpenNegotiation::make_init_syn() const {
  message::InitSyn syn{.version = settings_->version,
                       .whatami = settings_->whatami,
                       .qid = settings_->qid,
                       .resolution = n_.resolution,
                       .batch_size = n_.batch_size};
  const ext::qos::QoSExts qos = fsms_.qos.send_init_syn(n_.qos);
  syn.ext_qos = qos.ext_qos;
  syn.ext_qos_link = qos.ext_qos_link;
  if (fsms_.shm) syn.ext_shm = fsms_.shm->send_init_syn();
  QResult<std::optional<message::ExtQBuf>> auth = fsms_.auth.send_init_syn(auth_);
  if (!auth) return generic(std::move(auth.error()));
  syn.ext_auth = std::move(*auth);
  syn.ext_mlink = fsms_.mlink.send_init_syn(mlink_);
  syn.ext_lowlatency = fsms_.lowlatency.send_init_syn(n_.lowlatency);
  syn.ext_compression = fsms_.compression.send_init_syn(n_.compression);
  syn.ext_patch = fsms_.patch.send_init_syn();
  syn.ext_region_name = fsms_.region.send_init_syn();
  return syn;
}

StepResult<void> OpenNegotiation::take_init_ack(const message::InitAck& ack, std::string_view link) {
  const Bits own_frame = n_.resolution.get(Resolution::Field::FrameSN);
  const Bits own_request = n_.resolution.get(Resolution::Field::RequestID);
  const Bits ack_frame = ack.resolution.get(Resolution::Field::FrameSN);
  const Bits ack_request = ack.resolution.get(Resolution::Field::RequestID);
  if (static_cast<std::uint8_t>(ack_frame) > static_cast<std::uint8_t>(own_frame)) {
    QError error = QERR("Invalid FrameSN resolution on {}: {} > {}", link, protocol::bits_debug_name(ack_frame),
                        protocol::bits_debug_name(own_frame));
    QLOG(error, kNegotiationLog, "{}", error.message());
    return invalid(std::move(error));
  }
  if (static_cast<std::uint8_t>(ack_request) > static_cast<std::uint8_t>(own_request)) {
    QError error = QERR("Invalid RequestID resolution on {}: {} > {}", link, protocol::bits_debug_name(ack_request),
                        protocol::bits_debug_name(own_request));
    QLOG(error, kNegotiationLog, "{}", error.message());
    return invalid(std::move(error));
  }
  if (StepResult<void> fits = check_batch_size("InitAck", link, ack.batch_size); !fits) {
    // The acceptor logs its steps' failures; the opener's are logged where they arise.
    QLOG(debug, kNegotiationLog, "{}", fits.error().error.message());
    return fits;
  }
  n_.resolution = Resolution::from_u8(ack.resolution.as_u8() & 0x0F);
  n_.batch_size = std::min(n_.batch_size, ack.batch_size);

  if (QResult<void> r = fsms_.qos.recv_init_ack(n_.qos, {ack.ext_qos, ack.ext_qos_link}); !r) {
    return generic(std::move(r.error()));
  }
  if (fsms_.shm) peer_segment_ = fsms_.shm->recv_init_ack(ack.ext_shm);
  if (QResult<void> r = fsms_.auth.recv_init_ack(auth_, ack.ext_auth); !r) return generic(std::move(r.error()));
  if (QResult<void> r = fsms_.mlink.recv_init_ack(mlink_, ack.ext_mlink); !r) return generic(std::move(r.error()));
  fsms_.lowlatency.recv_init_ack(n_.lowlatency, ack.ext_lowlatency);
  fsms_.compression.recv_init_ack(n_.compression, ack.ext_compression);
  if (QResult<void> r = fsms_.patch.recv_init_ack(n_.patch, ack.ext_patch); !r) return generic(std::move(r.error()));
  if (QResult<void> r = fsms_.region.recv_init_ack(region_, ack.ext_region_name); !r) {
    return generic(std::move(r.error()));
  }
  peer_qid_ = ack.qid;
  peer_whatami_ = ack.whatami;
  cookie_ = ack.cookie;
  return {};
}

StepResult<message::OpenSyn> OpenNegotiation::make_open_syn(std::vector<links::Link> links) {
  message::OpenSyn syn{.lease = settings_->lease, .cookie = cookie_};
  if (fsms_.shm) syn.ext_shm = fsms_.shm->send_open_syn(peer_segment_);
  QResult<std::optional<message::ExtQBuf>> auth = fsms_.auth.send_open_syn(auth_);
  if (!auth) return generic(std::move(auth.error()));
  syn.ext_auth = std::move(*auth);
  syn.ext_mlink = fsms_.mlink.send_open_syn(mlink_);
  peer_region_ = fsms_.region.send_open_syn(region_);
  syn.ext_south = QTRY(finish(std::move(links), syn.ext_shm.has_value()));
  syn.initial_sn = tx_initial_sn_;
  return syn;
}

StepResult<void> OpenNegotiation::take_open_ack(const message::OpenAck& ack) {
  if (fsms_.shm) fsms_.shm->recv_open_ack(shm_, ack.ext_shm);
  if (QResult<void> r = fsms_.auth.recv_open_ack(auth_, ack.ext_auth); !r) return generic(std::move(r.error()));
  if (QResult<void> r = fsms_.mlink.recv_open_ack(mlink_, ack.ext_mlink); !r) return generic(std::move(r.error()));
  bound_ = QTRY(bound_of(ack.ext_south));
  peer_lease_ = ack.lease;
  peer_initial_sn_ = ack.initial_sn;
  return {};
}

TransportConfigUnicast OpenNegotiation::transport_config() const {
  return config(mlink_.multilink(), shm_.is_shm);
}

// ---- acceptor ----

QResult<AcceptNegotiation> AcceptNegotiation::create(const HandshakeSettings& settings,
                                                     const protocol::EndPoint& local, std::uint16_t link_mtu,
                                                     crypto::ChaCha20Generator& prng) {
  ext::qos::State qos = QTRY(ext::qos::State::create(settings.is_qos, local));
  AcceptNegotiation accept(settings, starting(settings, link_mtu, qos));
  accept.mlink_ = ext::MultiLink::accept(settings.max_links > 1);
  accept.auth_ = ext::auth::StateAccept::create(auth_of(settings), prng);
  return accept;
}

StepResult<void> AcceptNegotiation::take_init_syn(const message::InitSyn& syn, std::string_view link,
                                                  crypto::ChaCha20Generator& prng) {
  if (syn.version != settings_->version) {
    return invalid(QERR(
        "Rejecting InitSyn on {} because of unsupported Qurel protocol version (expected: {}, received: {}) from: {}",
        link, settings_->version, syn.version, syn.qid));
  }
  if (StepResult<void> fits = check_batch_size("InitSyn", link, syn.batch_size); !fits) return fits;
  Resolution resolution = Resolution::from_u8(0);
  resolution.set(Resolution::Field::FrameSN, narrower_bits(n_.resolution.get(Resolution::Field::FrameSN),
                                                           syn.resolution.get(Resolution::Field::FrameSN)));
  resolution.set(Resolution::Field::RequestID, narrower_bits(n_.resolution.get(Resolution::Field::RequestID),
                                                             syn.resolution.get(Resolution::Field::RequestID)));
  n_.resolution = resolution;
  n_.batch_size = std::min(n_.batch_size, syn.batch_size);

  if (QResult<void> r = fsms_.qos.recv_init_syn(n_.qos, {syn.ext_qos, syn.ext_qos_link}); !r) {
    return generic(std::move(r.error()));
  }
  if (fsms_.shm) peer_segment_ = fsms_.shm->recv_init_syn(syn.ext_shm);
  if (QResult<void> r = fsms_.auth.recv_init_syn(auth_, syn.ext_auth, prng); !r) return generic(std::move(r.error()));
  if (QResult<void> r = fsms_.mlink.recv_init_syn(mlink_, syn.ext_mlink, prng); !r) {
    return generic(std::move(r.error()));
  }
  fsms_.lowlatency.recv_init_syn(n_.lowlatency, syn.ext_lowlatency);
  fsms_.compression.recv_init_syn(n_.compression, syn.ext_compression);
  fsms_.patch.recv_init_syn(n_.patch, syn.ext_patch);
  if (QResult<void> r = fsms_.region.recv_init_syn(region_, syn.ext_region_name); !r) {
    return generic(std::move(r.error()));
  }
  peer_qid_ = syn.qid;
  peer_whatami_ = syn.whatami;
  return {};
}

StepResult<message::InitAck> AcceptNegotiation::make_init_ack(crypto::ChaCha20Generator& prng) {
  message::InitAck ack{.version = settings_->version,
                       .whatami = settings_->whatami,
                       .qid = settings_->qid,
                       .resolution = n_.resolution,
                       .batch_size = n_.batch_size};
  const ext::qos::QoSExts qos = fsms_.qos.send_init_ack(n_.qos);
  ack.ext_qos = qos.ext_qos;
  ack.ext_qos_link = qos.ext_qos_link;
  if (fsms_.shm) ack.ext_shm = fsms_.shm->send_init_ack(peer_segment_);
  QResult<std::optional<message::ExtQBuf>> auth = fsms_.auth.send_init_ack(auth_);
  if (!auth) return generic(std::move(auth.error()));
  ack.ext_auth = std::move(*auth);
  ack.ext_mlink = fsms_.mlink.send_init_ack(mlink_);
  ack.ext_lowlatency = fsms_.lowlatency.send_init_ack(n_.lowlatency);
  ack.ext_compression = fsms_.compression.send_init_ack(n_.compression);
  ack.ext_patch = fsms_.patch.send_init_ack(n_.patch);
  ack.ext_region_name = fsms_.region.send_init_ack();

  nonce_ = prng.next64();
  const Cookie cookie{.qid = peer_qid_,
                      .whatami = peer_whatami_,
                      .resolution = n_.resolution,
                      .batch_size = n_.batch_size,
                      .nonce = nonce_,
                      .ext_qos = n_.qos.to_u64(),
                      .ext_mlink = mlink_.to_cookie(),
                      .ext_shm = shm_.is_shm,
                      .ext_auth = auth_.to_cookie(),
                      .ext_lowlatency = n_.lowlatency,
                      .ext_compression = n_.compression,
                      .ext_patch = n_.patch,
                      .ext_region_name = region_.other};
  std::vector<std::uint8_t> sealed;
  if (settings_->cipher == nullptr || !Qurel080Cookie(*settings_->cipher).write(sealed, cookie, prng)) {
    return invalid(QError("Encoding cookie failed"));
  }
  ack.cookie = buffers::QSlice::from_vec(std::move(sealed));
  return ack;
}

StepResult<void> AcceptNegotiation::take_open_syn(const message::OpenSyn& syn, std::string_view link) {
  // The cookie's own errors carry no detail: a peer learns nothing of what did not open.
  if (settings_->cipher == nullptr) return invalid(QError("Decoding cookie failed"));
  auto cookie = Qurel080Cookie(*settings_->cipher).read(syn.cookie.bytes());
  if (!cookie) return invalid(QError("Decoding cookie failed"));
  if (cookie->nonce != nonce_) return invalid(QERR("Rejecting OpenSyn on: {}. Unknown cookie.", link));

  QResult<ext::qos::State> qos = ext::qos::State::try_from_u64(cookie->ext_qos);
  if (!qos) return invalid(QError("Decoding cookie failed"));
  n_ = Negotiated{.resolution = cookie->resolution,
                  .batch_size = cookie->batch_size,
                  .qos = *qos,
                  .lowlatency = cookie->ext_lowlatency,
                  .compression = cookie->ext_compression,
                  .patch = cookie->ext_patch};
  mlink_ = ext::multilink::StateAccept::from_cookie(cookie->ext_mlink);
  auth_ = ext::auth::StateAccept::from_cookie(cookie->ext_auth);
  shm_ = ext::shm::StateAccept{cookie->ext_shm};
  region_ = ext::region_name::StateAccept{cookie->ext_region_name};
  peer_qid_ = cookie->qid;
  peer_whatami_ = cookie->whatami;

  if (fsms_.shm) fsms_.shm->recv_open_syn(shm_, syn.ext_shm);
  QResult<ext::auth::UsrPwdId> user = fsms_.auth.recv_open_syn(auth_, syn.ext_auth);
  if (!user) return generic(std::move(user.error()));
  user_ = std::move(*user);
  if (QResult<void> r = fsms_.mlink.recv_open_syn(mlink_, syn.ext_mlink); !r) return generic(std::move(r.error()));
  bound_ = QTRY(bound_of(syn.ext_south));
  peer_lease_ = syn.lease;
  peer_initial_sn_ = syn.initial_sn;
  return {};
}

StepResult<message::OpenAck> AcceptNegotiation::make_open_ack(std::vector<links::Link> links) {
  message::OpenAck ack{.lease = settings_->lease};
  if (fsms_.shm) ack.ext_shm = fsms_.shm->send_open_ack(shm_);
  QResult<std::optional<message::ExtQBuf>> auth = fsms_.auth.send_open_ack(auth_);
  if (!auth) return generic(std::move(auth.error()));
  ack.ext_auth = std::move(*auth);
  ack.ext_mlink = fsms_.mlink.send_open_ack(mlink_);
  peer_region_ = fsms_.region.send_open_ack(region_);
  ack.ext_south = QTRY(finish(std::move(links), ack.ext_shm.has_value()));
  ack.initial_sn = tx_initial_sn_;
  return ack;
}

TransportConfigUnicast AcceptNegotiation::transport_config() const {
  TransportConfigUnicast made = config(mlink_.multilink(), shm_.is_shm);
  made.auth_id = user_;
  return made;
}

}  // namespace qurel::transport::establishment
