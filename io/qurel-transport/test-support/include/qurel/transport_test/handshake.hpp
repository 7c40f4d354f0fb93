// An in-memory handshake for the tests of the handshake's steps: two sides, each with the
// settings a transport manager would hold, exchange InitSyn, InitAck (with a sealed cookie),
// OpenSyn and OpenAck encoded and decoded by the real codec, each side negotiating with the
// same code the opening and accepting state machines run over a link. Hooks may change a message after it
// was decoded and before its receiver sees it, as a peer or an attacker could.
// Thread safety: one handshake at a time per pair of sides.
#pragma once

#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/patch.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qurel::transport_test {

namespace establishment = transport::establishment;

// One side: what its transport manager holds.
struct HandshakeSide {
  protocol::QurelIdProto qid;
  crypto::ChaCha20Generator prng;
  crypto::BlockCipher cipher;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  protocol::Resolution resolution{};
  std::uint16_t batch_size = message::kDefaultBatchSize;
  std::uint16_t link_mtu = message::kDefaultBatchSize;
  std::chrono::milliseconds lease{10000};
  bool is_qos = true;
  // The endpoint the opener opens, or the acceptor's listening locator ("prio", "rel").
  std::string endpoint = "tcp/127.0.0.1:7447";
  bool is_lowlatency = false;
  bool is_compression = false;
  std::optional<protocol::RegionName> region_name{};
  std::size_t max_links = 1;
  establishment::ext::MultiLink multilink = establishment::ext::MultiLink::make(false).value();
  establishment::ext::auth::Auth auth{};
  // The manager's own auth segment: present when it has a shared-memory context.
  std::shared_ptr<const transport::AuthUnicast> shm{};
};

// A side with a random qid, a generator seeded from `seed` and a cipher keyed from it.
HandshakeSide make_side(std::uint8_t seed);

// Applied to a message after its receiver decoded it.
struct HandshakeHooks {
  std::function<void(message::InitSyn&)> init_syn{};
  std::function<void(message::InitAck&)> init_ack{};
  std::function<void(message::OpenSyn&)> open_syn{};
  std::function<void(message::OpenAck&)> open_ack{};
};

// What one side negotiated.
struct SideOutcome {
  protocol::QurelIdProto peer_qid;
  protocol::WhatAmI peer_whatami;
  protocol::Resolution resolution;
  std::uint16_t batch_size = 0;
  std::uint32_t tx_initial_sn = 0;
  std::uint32_t rx_initial_sn = 0;
  bool is_qos = false;
  std::optional<protocol::PriorityRange> priorities{};
  std::optional<protocol::Reliability> reliability{};
  std::optional<crypto::QPublicKey> multilink{};
  bool is_lowlatency = false;
  bool is_compression = false;
  establishment::ext::PatchType patch = 0;
  std::optional<protocol::RegionName> peer_region_name{};
  establishment::ext::auth::UsrPwdId auth_id{};  // the acceptor's
  std::optional<transport::TransportShmConfig> shm{};
};

struct HandshakeResult {
  // The error of the side whose step failed; the other side then never finished.
  std::optional<QError> opener_error{};
  std::optional<QError> acceptor_error{};
  std::optional<SideOutcome> opener{};
  std::optional<SideOutcome> acceptor{};
  // The messages as their receivers decoded them (hooks applied), as far as they went.
  std::optional<message::InitSyn> init_syn{};
  std::optional<message::InitAck> init_ack{};
  std::optional<message::OpenSyn> open_syn{};
  std::optional<message::OpenAck> open_ack{};

  bool ok() const { return opener.has_value() && acceptor.has_value(); }
  // The failing side's error text, "" after success.
  std::string error() const;
};

HandshakeResult run_handshake(HandshakeSide& opener, HandshakeSide& acceptor, const HandshakeHooks& hooks = {});

}  // namespace qurel::transport_test
