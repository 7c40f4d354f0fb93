// The negotiation of both handshake sides without the link: what each side puts into the
// messages it sends and what it learns from the messages it receives, with every extension
// step called in its side's order. The opening and accepting state machines send and receive
// these messages over a link; the in-memory test handshake passes them through the codec.
// A failing step gives its error and the close reason to tell the peer with (none: the link is
// closed without a Close).
// Thread safety: one negotiation belongs to one handshake; the settings it points to are
// shared read-only. Steps that take the generator expect it locked by the caller.
#pragma once

#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/links/link.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/compression.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/lowlatency.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/patch.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/qos.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/region_name.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/shm.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel::transport::establishment {

struct StepError {
  QError error;
  std::optional<std::uint8_t> reason{};
};

template <class T>
using StepResult = std::expected<T, StepError>;

// The smallest batch size a transport can move every message with: a stream's length prefix,
// the compression header byte, and the widest Fragment header (the first fragment of a
// message, with the QoS extension and a 32-bit sequence number) with one byte of payload. A
// handshake that would agree on less is refused on either side.
std::uint16_t min_batch_size();

// What a side's manager brings to every handshake. The pointed-to values outlive it.
struct HandshakeSettings {
  std::uint8_t version = message::kProtocolVersion;
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  protocol::Resolution resolution = protocol::Resolution::from_u8(0x0A);
  std::uint16_t batch_size = message::kDefaultBatchSize;
  std::chrono::milliseconds lease{10000};
  bool is_qos = true;
  bool is_lowlatency = false;
  bool is_compression = false;
  std::size_t max_links = 1;
  std::optional<protocol::RegionName> region_name{};
  const ext::MultiLink* multilink = nullptr;
  const ext::auth::Auth* auth = nullptr;
  // The manager's auth segment; null without a shared-memory context.
  const AuthUnicast* shm = nullptr;
  // Seals and opens the acceptor's cookies.
  const crypto::BlockCipher* cipher = nullptr;
  // Decides the bound of a prospective peer; null, or none from it: no bound is sent.
  const BoundCallback* bound = nullptr;
};

// The extension objects of one side.
struct ExtensionFsms {
  explicit ExtensionFsms(const HandshakeSettings& settings);

  ext::qos::QoSFsm qos;
  std::optional<ext::ShmFsm> shm;
  ext::auth::AuthFsm auth;
  ext::MultiLinkFsm mlink;
  ext::LowLatencyFsm lowlatency;
  ext::CompressionFsm compression;
  ext::PatchFsm patch;
  ext::RegionNameFsm region;
};

// The negotiated values both sides share.
struct Negotiated {
  protocol::Resolution resolution{};
  std::uint16_t batch_size = 0;
  ext::qos::State qos = ext::qos::State::off();
  bool lowlatency = false;
  bool compression = false;
  ext::PatchType patch = 0;
};

// What both sides keep: the settings, the extension objects, the negotiated values and what
// was learnt of the peer.
class Negotiation {
 public:
  // After the last step.
  const Negotiated& negotiated() const { return n_; }
  const protocol::QurelIdProto& peer_qid() const { return peer_qid_; }
  std::uint32_t peer_initial_sn() const { return peer_initial_sn_; }
  std::chrono::nanoseconds peer_lease() const { return peer_lease_; }

 protected:
  Negotiation(const HandshakeSettings& settings, Negotiated n)
      : settings_(&settings), fsms_(settings), n_(n), peer_qid_(settings.qid) {}

  // The last step's common part: the bound the callback gives the peer, and the own initial
  // sequence number. Errors: the bound callback's; the hash cannot run (both GENERIC).
  StepResult<std::optional<message::ExtQ64>> finish(std::vector<links::Link> links, bool is_shm);
  TransportConfigUnicast config(std::optional<crypto::QPublicKey> multilink, bool is_shm) const;

  const HandshakeSettings* settings_;
  ExtensionFsms fsms_;
  Negotiated n_;
  protocol::QurelIdProto peer_qid_;
  protocol::WhatAmI peer_whatami_ = protocol::WhatAmI::Peer;
  std::optional<AuthSegment> peer_segment_{};
  std::optional<protocol::RegionName> peer_region_{};
  std::optional<protocol::Bound> bound_{};
  std::uint32_t tx_initial_sn_ = 0;
  std::chrono::nanoseconds peer_lease_{0};
  std::uint32_t peer_initial_sn_ = 0;
};

class OpenNegotiation : public Negotiation {
 public:
  // The opening states (the generator locked by the caller). `link_mtu` caps the batch size.
  // Error: the endpoint's "prio" or "rel" metadata does not parse; nothing is sent.
  static QResult<OpenNegotiation> create(const HandshakeSettings& settings, const protocol::EndPoint& endpoint,
                                         std::uint16_t link_mtu, crypto::ChaCha20Generator& prng);

  // `link` is the link's text for error messages.
  StepResult<message::InitSyn> make_init_syn() const;
  // Errors: "Invalid FrameSN resolution on {}: {} > {}", "Invalid RequestID resolution on {}:
  // {} > {}" (INVALID); an extension's (GENERIC).
  StepResult<void> take_init_ack(const message::InitAck& ack, std::string_view link);
  // `links` describe the link to the bound callback.
  StepResult<message::OpenSyn> make_open_syn(std::vector<links::Link> links);
  // Errors: an extension's; a bound other than 0 or 1 (GENERIC).
  StepResult<void> take_open_ack(const message::OpenAck& ack);

  // After take_open_ack.
  TransportConfigUnicast transport_config() const;

 private:
  OpenNegotiation(const HandshakeSettings& settings, Negotiated n) : Negotiation(settings, n) {}

  ext::multilink::StateOpen mlink_{};
  ext::auth::StateOpen auth_{};
  ext::region_name::StateOpen region_{};
  ext::shm::StateOpen shm_{};
  buffers::QSlice cookie_{};
};

class AcceptNegotiation : public Negotiation {
 public:
  // The accepting states (the generator locked by the caller); `local` is the endpoint the
  // link was accepted on. Error: its "prio" or "rel" metadata does not parse.
  static QResult<AcceptNegotiation> create(const HandshakeSettings& settings, const protocol::EndPoint& local,
                                           std::uint16_t link_mtu, crypto::ChaCha20Generator& prng);

  // Errors: "Rejecting InitSyn on {} because of unsupported Qurel protocol version
  // (expected: {}, received: {}) from: {}" (INVALID); an extension's (GENERIC).
  StepResult<void> take_init_syn(const message::InitSyn& syn, std::string_view link, crypto::ChaCha20Generator& prng);
  // Draws the nonce and seals the cookie. Errors: an extension's (GENERIC); "Encoding cookie
  // failed" (INVALID).
  StepResult<message::InitAck> make_init_ack(crypto::ChaCha20Generator& prng);
  // Opens the cookie and rebuilds the state from it. Errors: "Decoding cookie failed",
  // "Rejecting OpenSyn on: {}. Unknown cookie." (INVALID); an extension's or a bound other
  // than 0 or 1 (GENERIC).
  StepResult<void> take_open_syn(const message::OpenSyn& syn, std::string_view link);
  // The OpenAck to send once the transport holds the link. Errors: an extension's (GENERIC).
  StepResult<message::OpenAck> make_open_ack(std::vector<links::Link> links);

  // After make_open_ack.
  TransportConfigUnicast transport_config() const;

 private:
  AcceptNegotiation(const HandshakeSettings& settings, Negotiated n) : Negotiation(settings, n) {}

  ext::multilink::StateAccept mlink_{};
  ext::auth::StateAccept auth_{};
  ext::region_name::StateAccept region_{};
  ext::shm::StateAccept shm_{};
  // All that crosses from InitAck to OpenSyn besides the cookie itself.
  std::uint64_t nonce_ = 0;
  ext::auth::UsrPwdId user_{};
};

}  // namespace qurel::transport::establishment
