// The multilink handshake extension (id 4): several links between the same two managers may
// serve one transport. Each manager with max_links above 1 has an identity, an RSA key pair
// made at build; every handshake exchanges the two public keys with the public-key proof
// (the public-key authentication steps, under id 4, with the known-keys check off), and each
// side records the peer's key in the transport configuration. A further link joins a
// transport only when its negotiated key equals the transport's, so a restarted peer (a new
// key) never joins its old incarnation's transport. A peer that does not take part switches
// multilink off instead of failing the handshake.
// The identity's modulus has 2048 bits: it is what lets a link join a peer's transport, and a
// 512-bit modulus can be factored. Peers read moduli of up to 4096 bits.
// Bodies: InitSyn the opener's key; InitAck the acceptor's key and the encrypted nonce;
// OpenSyn the re-encrypted nonce; OpenAck a Unit extension.
// Thread safety: MultiLink is a cheap shared handle, read-only once made; MultiLinkFsm may
// serve any number of handshakes at once; states belong to one handshake.
#pragma once

#include <qurel/crypto/public_key.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>

#include <cstddef>
#include <optional>

namespace qurel::transport::establishment::ext {

namespace multilink {

// The opener's state; absent when multilink is off for this handshake.
struct StateOpen {
  struct Active {
    auth::pubkey::StateOpen sub{};
    crypto::QPublicKey peer_key{};  // the placeholder until InitAck gives the acceptor's
  };
  std::optional<Active> active{};

  // The acceptor's key when multilink is on; it fills the transport configuration.
  std::optional<crypto::QPublicKey> multilink() const {
    return active ? std::optional<crypto::QPublicKey>(active->peer_key) : std::nullopt;
  }
};

// The acceptor's state; absent when multilink is off. The nonce and the opener's key cross
// the cookie; the encrypted nonce does not.
struct StateAccept {
  struct Active {
    auth::pubkey::StateAccept sub{};
    crypto::QPublicKey peer_key{};
  };
  std::optional<Active> active{};

  std::optional<crypto::QPublicKey> multilink() const {
    return active ? std::optional<crypto::QPublicKey>(active->peer_key) : std::nullopt;
  }
  std::optional<CookieMultiLink> to_cookie() const;
  static StateAccept from_cookie(const std::optional<CookieMultiLink>& field);
};

}  // namespace multilink

class MultiLinkFsm;

class MultiLink {
 public:
  static constexpr std::size_t kKeyBits = 2048;

  // With `is_multilink` a fresh 2048-bit key pair with its lookup disabled; without, no
  // identity. Error: key generation failed; the manager build fails.
  static QResult<MultiLink> make(bool is_multilink);
  // An identity over a given key (tests that need several managers reuse keys).
  static MultiLink from_key(crypto::QPrivateKey key);

  MultiLinkFsm fsm() const;
  // Fresh per-handshake states: present when this side asks for multilink (max_links above 1).
  static multilink::StateOpen open(bool is_multilink);
  static multilink::StateAccept accept(bool is_multilink);

  // Null without multilink.
  const auth::SharedAuthPubKey& store() const { return store_; }

 private:
  explicit MultiLink(auth::SharedAuthPubKey store) : store_(std::move(store)) {}

  auth::SharedAuthPubKey store_;
};

// The steps. A step is active when its state is present and the manager has an identity;
// inactive sending steps send nothing and inactive receiving steps succeed. Errors: "{label}
// Decoding error." with "MultiLink extension - Recv InitAck." or "... - Recv InitSyn." for a
// body that does not decode; the public-key steps' errors unchanged.
class MultiLinkFsm {
 public:
  explicit MultiLinkFsm(std::optional<auth::AuthPubKeyFsm> pubkey) : pubkey_(std::move(pubkey)) {}

  // Opener. Without ext_mlink in InitAck or OpenAck the state becomes absent.
  std::optional<message::ExtQBuf> send_init_syn(const multilink::StateOpen& state) const;
  QResult<void> recv_init_ack(multilink::StateOpen& state, const std::optional<message::ExtQBuf>& ext) const;
  std::optional<message::ExtQBuf> send_open_syn(const multilink::StateOpen& state) const;
  QResult<void> recv_open_ack(multilink::StateOpen& state, const std::optional<message::ExtUnit>& ext) const;

  // Acceptor. Without ext_mlink in InitSyn the state becomes absent; an absent state ignores
  // OpenSyn's. recv_init_syn draws the challenge from `prng`, locked by the caller.
  QResult<void> recv_init_syn(multilink::StateAccept& state, const std::optional<message::ExtQBuf>& ext,
                              crypto::ChaCha20Generator& prng) const;
  std::optional<message::ExtQBuf> send_init_ack(const multilink::StateAccept& state) const;
  QResult<void> recv_open_syn(const multilink::StateAccept& state, const std::optional<message::ExtQBuf>& ext) const;
  std::optional<message::ExtUnit> send_open_ack(const multilink::StateAccept& state) const;

 private:
  std::optional<auth::AuthPubKeyFsm> pubkey_;
};

}  // namespace qurel::transport::establishment::ext
