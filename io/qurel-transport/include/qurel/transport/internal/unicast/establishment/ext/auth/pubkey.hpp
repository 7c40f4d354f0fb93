// Public-key authentication, sub-extension 1 of the authentication extension, and the
// machinery the multilink extension reuses under its own id. Each node holds an RSA key pair;
// the acceptor sends a random 64-bit nonce encrypted with the opener's public key, the opener
// decrypts it and sends it back encrypted with the acceptor's key, the acceptor compares.
// Both sides check the peer's key against the known keys of their store (`lookup`).
// Bodies: InitSyn the opener's key; InitAck the acceptor's key, then the encrypted nonce as
// length-prefixed bytes; OpenSyn the re-encrypted nonce as length-prefixed bytes; OpenAck none.
// A key goes as its modulus and exponent, each length-prefixed little-endian bytes.
// Thread safety: AuthPubKey is a value, shared behind an AsyncRwLock that only readers take
// once it is shared; AuthPubKeyFsm may serve any number of handshakes at once.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/crypto/private_key.hpp>
#include <qurel/crypto/public_key.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_rw_lock.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qurel::config {
struct PubKeyConf;
}  // namespace qurel::config

namespace qurel::crypto {
class ChaCha20Generator;
}  // namespace qurel::crypto

namespace qurel::transport::establishment::ext::auth {

// The key store: this node's key pair and, unless disabled, the peer keys it accepts.
class AuthPubKey {
 public:
  using KeySet = std::unordered_set<crypto::QPublicKey>;

  // A store of `pri_key`'s pair with an empty, present lookup.
  explicit AuthPubKey(crypto::QPrivateKey pri_key);

  // The store the configuration describes (inline PEM keys first, else key files), or none
  // when it names no key. `known_keys_file`, a file of PKCS#1 PEM public keys, fills the
  // lookup; without one the lookup stays present and empty, and a warning says what that
  // means. Reads files: call it on a thread that may block. Errors (each after the label
  // "PubKey extension - From config."): "Rsa Public Key: {}." / "Rsa Private Key: {}." (the
  // parser's or the file's error); "Missing Rsa Private Key: PEM." and the like when only one
  // half is given; "Known keys file: {}." for an unreadable or malformed known-keys file.
  static QResult<std::optional<AuthPubKey>> from_config(const config::PubKeyConf& conf);

  // Drops the lookup: peer keys are no longer checked (the multilink identity).
  void disable_lookup() { lookup_.reset(); }
  // Adds a peer key to the lookup; no effect once the lookup is disabled.
  void add_known_key(crypto::QPublicKey key) {
    if (lookup_) lookup_->insert(std::move(key));
  }

  const crypto::QPublicKey& pub_key() const { return pri_key_.public_key(); }
  const crypto::QPrivateKey& pri_key() const { return pri_key_; }
  // Absent once disabled. Valid as long as this store is not changed.
  const std::optional<KeySet>& lookup() const { return lookup_; }

 private:
  crypto::QPrivateKey pri_key_;
  std::optional<KeySet> lookup_;
};

using SharedAuthPubKey = std::shared_ptr<sync::AsyncRwLock<AuthPubKey>>;

namespace pubkey {

// The opener's sub-state: after recv_init_ack, the nonce re-encrypted for the acceptor.
struct StateOpen {
  std::vector<std::uint8_t> encrypted_nonce{};
};

// The acceptor's sub-state: the challenge and, until the cookie, its encryption for the
// opener. Only the nonce crosses the cookie.
struct StateAccept {
  std::uint64_t nonce = 0;
  std::vector<std::uint8_t> encrypted_nonce{};
};

// The InitAck body.
struct InitAck {
  crypto::QPublicKey pub_key{};
  std::vector<std::uint8_t> encrypted_nonce{};
};

// Key and InitAck body codecs. Reading a key applies the key's validity rules (odd modulus of
// at most 4096 bits above the exponent; odd exponent from 3 to below 2^33); any failure is
// DidntRead with the reader left where it was.
void write_public_key(buffers::VecWriter& w, const crypto::QPublicKey& key);
buffers::ReadResult<crypto::QPublicKey> read_public_key(buffers::QSliceReader& r);
buffers::QBuf encode_public_key(const crypto::QPublicKey& key);
buffers::ReadResult<crypto::QPublicKey> decode_public_key(const buffers::QBuf& body);
buffers::QBuf encode_init_ack(const InitAck& body);
buffers::ReadResult<InitAck> decode_init_ack(const buffers::QBuf& body);

}  // namespace pubkey

// The steps, on sub-extension bodies: the container (or the multilink extension) checks
// headers and wraps them. Every error reads "{label} {text}", the label naming the step
// ("PubKey extension - Recv InitAck."), the texts those of the comments below. The steps
// that draw from the manager's generator take it locked by the caller.
class AuthPubKeyFsm {
 public:
  explicit AuthPubKeyFsm(SharedAuthPubKey store) : store_(std::move(store)) {}

  // Opener.
  buffers::QBuf send_init_syn(const pubkey::StateOpen& state) const;
  // Errors: "Missing PubKey extension." without a body; "Decoding error."; "Unauthorized
  // PubKey." when the lookup holds keys and not the acceptor's; "Decryption error."; the
  // encryption's own error. Returns the acceptor's key.
  QResult<crypto::QPublicKey> recv_init_ack(pubkey::StateOpen& state, const std::optional<buffers::QBuf>& body) const;
  // The same from a decoded body (the multilink extension decodes it under its own label).
  QResult<void> recv_init_ack_body(pubkey::StateOpen& state, const pubkey::InitAck& body) const;
  buffers::QBuf send_open_syn(const pubkey::StateOpen& state) const;
  // Error: "Expected extension." when OpenAck lacks the sub-extension.
  QResult<void> recv_open_ack(bool present) const;

  // Acceptor. Errors: "Missing PubKey extension."; "Decoding error."; "Unauthorized PubKey."
  // when a present lookup (empty included) lacks the opener's key; "Encoding error." when the
  // nonce cannot be encrypted. Draws the nonce from `prng`. Returns the opener's key.
  QResult<crypto::QPublicKey> recv_init_syn(pubkey::StateAccept& state, const std::optional<buffers::QBuf>& body,
                                            crypto::ChaCha20Generator& prng) const;
  QResult<void> recv_init_syn_key(pubkey::StateAccept& state, const crypto::QPublicKey& opener_key,
                                  crypto::ChaCha20Generator& prng) const;
  buffers::QBuf send_init_ack(const pubkey::StateAccept& state) const;
  // Errors: "Missing PubKey extension."; "Decoding error."; "Decryption error."; "Invalid
  // nonce." when the plaintext is not the 8 bytes of the cookie's nonce.
  QResult<void> recv_open_syn(const pubkey::StateAccept& state, const std::optional<buffers::QBuf>& body) const;

 private:
  const SharedAuthPubKey store_;
};

}  // namespace qurel::transport::establishment::ext::auth
