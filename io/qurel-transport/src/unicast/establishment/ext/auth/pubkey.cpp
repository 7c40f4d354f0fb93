#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>

#include <qurel/codec/qurel080.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/log/log.hpp>

#include "../ext_support.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qurel::transport::establishment::ext::auth {

namespace {

using codec::Qurel080;

constexpr std::string_view kPkFromConfig = "PubKey extension - From config.";
constexpr std::string_view kPkSendInitSyn = "PubKey extension - Send InitSyn.";
constexpr std::string_view kPkRecvInitAck = "PubKey extension - Recv InitAck.";
constexpr std::string_view kPkSendOpenSyn = "PubKey extension - Send OpenSyn.";
constexpr std::string_view kPkRecvOpenAck = "PubKey extension - Recv OpenAck.";
constexpr std::string_view kPkRecvInitSyn = "PubKey extension - Recv InitSyn.";
constexpr std::string_view kPkSendInitAck = "PubKey extension - Send InitAck.";
constexpr std::string_view kPkRecvOpenSyn = "PubKey extension - Recv OpenSyn.";

void pubkey_trace(std::string_view label) { QLOG(trace, "qurel::transport::establishment::auth", "{}", label); }

// The store of a PEM key pair; the private text is only read, wiping it is the caller's.
QResult<AuthPubKey> pubkey_pair_from_pem(std::string_view public_pem, std::string_view private_pem) {
  auto pub = crypto::QPublicKey::from_pkcs1_pem(public_pem);
  if (!pub) return std::unexpected(QERR("{} Rsa Public Key: {}.", kPkFromConfig, pub.error().message()));
  auto pri = crypto::QPrivateKey::from_pkcs1_pem(private_pem);
  if (!pri) return std::unexpected(QERR("{} Rsa Private Key: {}.", kPkFromConfig, pri.error().message()));
  // A node that sent a key it cannot decrypt for would fail every handshake at the peer.
  if (!(*pub == pri->public_key())) {
    return std::unexpected(QERR("{} Rsa Public Key: not the public half of the private key.", kPkFromConfig));
  }
  return AuthPubKey(std::move(*pri));
}

QResult<AuthPubKey> pubkey_pair_from_files(const std::string& public_file, const std::string& private_file) {
  auto public_text = detail::read_whole_file(public_file);
  if (!public_text) {
    return std::unexpected(QERR("{} Rsa Public Key: {}.", kPkFromConfig, public_text.error().message()));
  }
  auto private_text = detail::read_whole_file(private_file);
  if (!private_text) {
    return std::unexpected(QERR("{} Rsa Private Key: {}.", kPkFromConfig, private_text.error().message()));
  }
  auto store = pubkey_pair_from_pem(*public_text, *private_text);
  detail::wipe(*private_text);
  return store;
}

}  // namespace

AuthPubKey::AuthPubKey(crypto::QPrivateKey pri_key) : pri_key_(std::move(pri_key)), lookup_(KeySet{}) {}

QResult<std::optional<AuthPubKey>> AuthPubKey::from_config(const config::PubKeyConf& conf) {
  std::optional<AuthPubKey> store;
  if (conf.public_key_pem || conf.private_key_pem) {
    if (!conf.private_key_pem) return detail::step_error(kPkFromConfig, "Missing Rsa Private Key: PEM.");
    if (!conf.public_key_pem) return detail::step_error(kPkFromConfig, "Missing Rsa Public Key: PEM.");
    store.emplace(QTRY(pubkey_pair_from_pem(*conf.public_key_pem, conf.private_key_pem->expose_secret())));
  } else if (conf.public_key_file || conf.private_key_file) {
    if (!conf.private_key_file) return detail::step_error(kPkFromConfig, "Missing Rsa Private Key: file.");
    if (!conf.public_key_file) return detail::step_error(kPkFromConfig, "Missing Rsa Public Key: file.");
    store.emplace(QTRY(pubkey_pair_from_files(*conf.public_key_file, *conf.private_key_file)));
  } else {
    return store;
  }
  if (conf.known_keys_file) {
    auto text = detail::read_whole_file(*conf.known_keys_file);
    if (!text) return std::unexpected(QERR("{} Known keys file: {}.", kPkFromConfig, text.error().message()));
    auto keys = crypto::QPublicKey::list_from_pkcs1_pem(*text);
    if (!keys) return std::unexpected(QERR("{} Known keys file: {}.", kPkFromConfig, keys.error().message()));
    for (auto& key : *keys) store->add_known_key(std::move(key));
    QLOG(debug, "qurel::transport::establishment::auth", "{} {} known peer keys from {}.", kPkFromConfig,
         keys->size(), *conf.known_keys_file);
  } else {
    QLOG(warn, "qurel::transport::establishment::auth",
         "{} No known_keys_file: when this node opens a link it accepts any peer key, and when it accepts a "
         "link it refuses every peer that presents a key.",
         kPkFromConfig);
  }
  return store;
}

namespace pubkey {

void write_public_key(buffers::VecWriter& w, const crypto::QPublicKey& key) {
  // A vector writer takes everything.
  (void)Qurel080::write_bytes(w, key.modulus());
  (void)Qurel080::write_bytes(w, key.exponent());
}

buffers::ReadResult<crypto::QPublicKey> read_public_key(buffers::QSliceReader& r) {
  const auto mark = r.mark();
  auto modulus = Qurel080::read_bytes_slice(r);
  auto exponent = modulus ? Qurel080::read_bytes_slice(r) : buffers::ReadResult<buffers::QSlice>(buffers::didnt_read());
  if (exponent) {
    auto key = crypto::QPublicKey::from_components(modulus->bytes(), exponent->bytes());
    if (key) return std::move(*key);
  }
  r.rewind(mark);
  return buffers::didnt_read();
}

buffers::QBuf encode_public_key(const crypto::QPublicKey& key) {
  std::vector<std::uint8_t> out;
  buffers::VecWriter w(out);
  write_public_key(w, key);
  return buffers::QBuf::from(buffers::QSlice::from_vec(std::move(out)));
}

buffers::ReadResult<crypto::QPublicKey> decode_public_key(const buffers::QBuf& body) {
  auto slice = detail::body_slice(body);
  buffers::QSliceReader r(slice);
  return read_public_key(r);
}

buffers::QBuf encode_init_ack(const InitAck& body) {
  std::vector<std::uint8_t> out;
  buffers::VecWriter w(out);
  write_public_key(w, body.pub_key);
  (void)Qurel080::write_bytes(w, body.encrypted_nonce);
  return buffers::QBuf::from(buffers::QSlice::from_vec(std::move(out)));
}

buffers::ReadResult<InitAck> decode_init_ack(const buffers::QBuf& body) {
  auto slice = detail::body_slice(body);
  buffers::QSliceReader r(slice);
  auto key = read_public_key(r);
  if (!key) return buffers::didnt_read();
  auto nonce = Qurel080::read_bytes_vec(r);
  if (!nonce) return buffers::didnt_read();
  return InitAck{std::move(*key), std::move(*nonce)};
}

}  // namespace pubkey

namespace {

buffers::QBuf pubkey_byte_string(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  buffers::VecWriter w(out);
  (void)Qurel080::write_bytes(w, bytes);
  return buffers::QBuf::from(buffers::QSlice::from_vec(std::move(out)));
}

}  // namespace

buffers::QBuf AuthPubKeyFsm::send_init_syn(const pubkey::StateOpen&) const {
  pubkey_trace(kPkSendInitSyn);
  auto store = detail::read_now(*store_);
  return pubkey::encode_public_key(store->pub_key());
}

QResult<crypto::QPublicKey> AuthPubKeyFsm::recv_init_ack(pubkey::StateOpen& state,
                                                         const std::optional<buffers::QBuf>& body) const {
  pubkey_trace(kPkRecvInitAck);
  if (!body) return detail::step_error(kPkRecvInitAck, "Missing PubKey extension.");
  auto init_ack = pubkey::decode_init_ack(*body);
  if (!init_ack) return detail::step_error(kPkRecvInitAck, "Decoding error.");
  QTRY(recv_init_ack_body(state, *init_ack));
  return std::move(init_ack->pub_key);
}

QResult<void> AuthPubKeyFsm::recv_init_ack_body(pubkey::StateOpen& state, const pubkey::InitAck& body) const {
  auto store = detail::read_now(*store_);
  // An empty lookup accepts any acceptor: a node without known keys still opens links.
  const auto& lookup = store->lookup();
  if (lookup && !lookup->empty() && !lookup->contains(body.pub_key)) {
    return detail::step_error(kPkRecvInitAck, "Unauthorized PubKey.");
  }
  auto nonce = store->pri_key().decrypt(body.encrypted_nonce);
  if (!nonce) return detail::step_error(kPkRecvInitAck, "Decryption error.");
  state.encrypted_nonce = QTRY(body.pub_key.encrypt(*nonce));
  return {};
}

buffers::QBuf AuthPubKeyFsm::send_open_syn(const pubkey::StateOpen& state) const {
  pubkey_trace(kPkSendOpenSyn);
  return pubkey_byte_string(state.encrypted_nonce);
}

QResult<void> AuthPubKeyFsm::recv_open_ack(bool present) const {
  if (!present) return detail::step_error(kPkRecvOpenAck, "Expected extension.");
  return {};
}

QResult<crypto::QPublicKey> AuthPubKeyFsm::recv_init_syn(pubkey::StateAccept& state,
                                                         const std::optional<buffers::QBuf>& body,
                                                         crypto::ChaCha20Generator& prng) const {
  pubkey_trace(kPkRecvInitSyn);
  if (!body) return detail::step_error(kPkRecvInitSyn, "Missing PubKey extension.");
  auto key = pubkey::decode_public_key(*body);
  if (!key) return detail::step_error(kPkRecvInitSyn, "Decoding error.");
  QTRY(recv_init_syn_key(state, *key, prng));
  return std::move(*key);
}

QResult<void> AuthPubKeyFsm::recv_init_syn_key(pubkey::StateAccept& state, const crypto::QPublicKey& opener_key,
                                               crypto::ChaCha20Generator& prng) const {
  auto store = detail::read_now(*store_);
  // A present lookup, even an empty one, admits only the keys it holds.
  const auto& lookup = store->lookup();
  if (lookup && !lookup->contains(opener_key)) return detail::step_error(kPkRecvInitSyn, "Unauthorized PubKey.");
  const std::uint64_t nonce = prng.next64();
  auto encrypted = opener_key.encrypt(detail::nonce_le(nonce));
  if (!encrypted) return detail::step_error(kPkRecvInitSyn, "Encoding error.");
  state.nonce = nonce;
  state.encrypted_nonce = std::move(*encrypted);
  return {};
}

buffers::QBuf AuthPubKeyFsm::send_init_ack(const pubkey::StateAccept& state) const {
  pubkey_trace(kPkSendInitAck);
  auto store = detail::read_now(*store_);
  return pubkey::encode_init_ack(pubkey::InitAck{store->pub_key(), state.encrypted_nonce});
}

QResult<void> AuthPubKeyFsm::recv_open_syn(const pubkey::StateAccept& state,
                                           const std::optional<buffers::QBuf>& body) const {
  pubkey_trace(kPkRecvOpenSyn);
  if (!body) return detail::step_error(kPkRecvOpenSyn, "Missing PubKey extension.");
  auto slice = detail::body_slice(*body);
  buffers::QSliceReader r(slice);
  auto encrypted = Qurel080::read_bytes_vec(r);
  if (!encrypted) return detail::step_error(kPkRecvOpenSyn, "Decoding error.");
  auto plain = detail::read_now(*store_)->pri_key().decrypt(*encrypted);
  if (!plain) return detail::step_error(kPkRecvOpenSyn, "Decryption error.");
  const auto expected = detail::nonce_le(state.nonce);
  if (plain->size() != expected.size() || !std::equal(expected.begin(), expected.end(), plain->begin())) {
    return detail::step_error(kPkRecvOpenSyn, "Invalid nonce.");
  }
  return {};
}

}  // namespace qurel::transport::establishment::ext::auth
