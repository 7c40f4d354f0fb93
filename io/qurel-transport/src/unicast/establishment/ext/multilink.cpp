#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>

#include <qurel/crypto/private_key.hpp>

#include "ext_support.hpp"

namespace qurel::transport::establishment::ext {

namespace {

constexpr std::string_view kMlRecvInitAck = "MultiLink extension - Recv InitAck.";
constexpr std::string_view kMlRecvInitSyn = "MultiLink extension - Recv InitSyn.";

}  // namespace

namespace multilink {

std::optional<CookieMultiLink> StateAccept::to_cookie() const {
  if (!active) return std::nullopt;
  return CookieMultiLink{active->sub.nonce, active->peer_key};
}

StateAccept StateAccept::from_cookie(const std::optional<CookieMultiLink>& field) {
  StateAccept state;
  if (field) state.active.emplace(Active{auth::pubkey::StateAccept{field->nonce, {}}, field->key});
  return state;
}

}  // namespace multilink

QResult<MultiLink> MultiLink::make(bool is_multilink) {
  if (!is_multilink) return MultiLink(nullptr);
  return from_key(QTRY(crypto::QPrivateKey::generate(kKeyBits)));
}

MultiLink MultiLink::from_key(crypto::QPrivateKey key) {
  auth::AuthPubKey store(std::move(key));
  store.disable_lookup();
  return MultiLink(std::make_shared<sync::AsyncRwLock<auth::AuthPubKey>>(std::move(store)));
}

MultiLinkFsm MultiLink::fsm() const {
  if (!store_) return MultiLinkFsm(std::nullopt);
  return MultiLinkFsm(auth::AuthPubKeyFsm(store_));
}

multilink::StateOpen MultiLink::open(bool is_multilink) {
  multilink::StateOpen state;
  // A value, not emplace(): clang takes Active for not default-constructible inside the
  // class that declares it, its member initialisers not being parsed yet.
  if (is_multilink) state.active = multilink::StateOpen::Active{};
  return state;
}

multilink::StateAccept MultiLink::accept(bool is_multilink) {
  multilink::StateAccept state;
  if (is_multilink) {
    // A named value: gcc 12 at -O3 takes a moved-from temporary's nonce vector for read
    // uninitialised when it is destroyed.
    multilink::StateAccept::Active active;
    state.active = std::move(active);
  }
  return state;
}

std::optional<message::ExtQBuf> MultiLinkFsm::send_init_syn(const multilink::StateOpen& state) const {
  if (!state.active || !pubkey_) return std::nullopt;
  return message::ExtQBuf{pubkey_->send_init_syn(state.active->sub)};
}

QResult<void> MultiLinkFsm::recv_init_ack(multilink::StateOpen& state,
                                          const std::optional<message::ExtQBuf>& ext) const {
  auto active = std::exchange(state.active, std::nullopt);
  if (!active || !pubkey_ || !ext) return {};  // the peer does not take part: multilink is off
  auto body = auth::pubkey::decode_init_ack(ext->value);
  if (!body) return detail::step_error(kMlRecvInitAck, "Decoding error.");
  QTRY(pubkey_->recv_init_ack_body(active->sub, *body));
  active->peer_key = std::move(body->pub_key);
  state.active = std::move(active);
  return {};
}

std::optional<message::ExtQBuf> MultiLinkFsm::send_open_syn(const multilink::StateOpen& state) const {
  if (!state.active || !pubkey_) return std::nullopt;
  return message::ExtQBuf{pubkey_->send_open_syn(state.active->sub)};
}

QResult<void> MultiLinkFsm::recv_open_ack(multilink::StateOpen& state,
                                          const std::optional<message::ExtUnit>& ext) const {
  if (!state.active || !pubkey_) return {};
  if (!ext) {
    state.active.reset();  // the acceptor did not complete the exchange: multilink is off
    return {};
  }
  return pubkey_->recv_open_ack(true);
}

QResult<void> MultiLinkFsm::recv_init_syn(multilink::StateAccept& state, const std::optional<message::ExtQBuf>& ext,
                                          crypto::ChaCha20Generator& prng) const {
  auto active = std::exchange(state.active, std::nullopt);
  if (!active || !pubkey_ || !ext) return {};
  auto key = auth::pubkey::decode_public_key(ext->value);
  if (!key) return detail::step_error(kMlRecvInitSyn, "Decoding error.");
  QTRY(pubkey_->recv_init_syn_key(active->sub, *key, prng));
  active->peer_key = std::move(*key);
  state.active = std::move(active);
  return {};
}

std::optional<message::ExtQBuf> MultiLinkFsm::send_init_ack(const multilink::StateAccept& state) const {
  if (!state.active || !pubkey_) return std::nullopt;
  return message::ExtQBuf{pubkey_->send_init_ack(state.active->sub)};
}

QResult<void> MultiLinkFsm::recv_open_syn(const multilink::StateAccept& state,
                                          const std::optional<message::ExtQBuf>& ext) const {
  if (!state.active || !pubkey_) return {};
  std::optional<buffers::QBuf> body;
  if (ext) body = ext->value;
  return pubkey_->recv_open_syn(state.active->sub, body);
}

std::optional<message::ExtUnit> MultiLinkFsm::send_open_ack(const multilink::StateAccept& state) const {
  if (!state.active || !pubkey_) return std::nullopt;
  return message::ExtUnit{};
}

}  // namespace qurel::transport::establishment::ext
