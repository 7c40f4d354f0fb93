#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>

#include <qurel/codec/extensions.hpp>
#include <qurel/codec/qext_typed.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/runtime/runtime.hpp>

#include "../ext_support.hpp"

#include <algorithm>
#include <string_view>

namespace qurel::transport::establishment::ext::auth {

namespace {

using codec::QExtUnknown;

// The container's labels, one per step.
constexpr std::string_view kAuthSendInitSyn = "Auth extension - Send InitSyn.";
constexpr std::string_view kAuthRecvInitAck = "Auth extension - Recv InitAck.";
constexpr std::string_view kAuthSendOpenSyn = "Auth extension - Send OpenSyn.";
constexpr std::string_view kAuthRecvOpenAck = "Auth extension - Recv OpenAck.";
constexpr std::string_view kAuthRecvInitSyn = "Auth extension - Recv InitSyn.";
constexpr std::string_view kAuthSendInitAck = "Auth extension - Send InitAck.";
constexpr std::string_view kAuthRecvOpenSyn = "Auth extension - Recv OpenSyn.";
constexpr std::string_view kAuthSendOpenAck = "Auth extension - Send OpenAck.";

constexpr std::uint8_t kPubKeyId = 1;
constexpr std::uint8_t kUsrPwdId = 2;

// Public-key sub-extensions: bytes in the first three messages, a unit in OpenAck.
using PubKeyBytesExt = codec::QExtQBuf<kPubKeyId>;
using PubKeyAckExt = codec::QExtUnit<kPubKeyId>;

// Both the fsm and the state have a part, or neither does: a state made under another Auth
// than the one driving it is a configuration error.
template <class Fsm, class Sub>
QResult<bool> part_runs(const std::optional<Fsm>& fsm, const std::optional<Sub>& sub, std::string_view label,
                        std::string_view mismatch) {
  if (fsm.has_value() != sub.has_value()) return detail::step_error(label, mismatch);
  return fsm.has_value();
}

QResult<bool> pubkey_runs(const std::optional<AuthPubKeyFsm>& fsm, const auto& sub, std::string_view label) {
  return part_runs(fsm, sub, label, "Invalid PubKey configuration.");
}
QResult<bool> usrpwd_runs(const std::optional<AuthUsrPwdFsm>& fsm, const auto& sub, std::string_view label) {
  return part_runs(fsm, sub, label, "Invalid UsrPwd configuration.");
}

// The container of `subs`, none when there is nothing to send.
std::optional<message::ExtQBuf> pack(const std::vector<QExtUnknown>& subs) {
  if (subs.empty()) return std::nullopt;
  std::vector<std::uint8_t> body;
  buffers::VecWriter w(body);
  (void)codec::write_extensions(w, subs);  // a vector writer takes everything
  return message::ExtQBuf{buffers::QBuf::from(buffers::QSlice::from_vec(std::move(body)))};
}

// The sub-extensions of a received container; an absent container holds none.
QResult<std::vector<QExtUnknown>> unpack(const std::optional<message::ExtQBuf>& ext, std::string_view label) {
  if (!ext) return std::vector<QExtUnknown>();
  auto slice = detail::body_slice(ext->value);
  buffers::QSliceReader r(slice);
  auto subs = codec::read_extensions(r);
  if (!subs) return detail::step_error(label, "Decoding error.");
  return std::move(*subs);
}

// The first sub-extension of `id` as `Typed`, none without one. Later ones and other ids are
// dropped unchecked. Error: the right id with another header or body, "Decoding error.".
template <class Typed>
QResult<std::optional<Typed>> take_sub(const std::vector<QExtUnknown>& subs, std::uint8_t id, std::string_view label) {
  const auto found = std::find_if(subs.begin(), subs.end(), [id](const QExtUnknown& s) { return s.id() == id; });
  if (found == subs.end()) return std::optional<Typed>();
  auto typed = Typed::try_from(*found);
  if (!typed) return detail::step_error(label, "Decoding error.");
  return std::optional<Typed>(std::move(*typed));
}

std::optional<buffers::QBuf> body_of(const std::optional<PubKeyBytesExt>& ext) {
  if (!ext) return std::nullopt;
  return ext->value;
}

}  // namespace

Auth::Auth(std::optional<AuthPubKey> pubkey, std::optional<AuthUsrPwd> usrpwd) {
  if (pubkey) pubkey_ = std::make_shared<sync::AsyncRwLock<AuthPubKey>>(std::move(*pubkey));
  if (usrpwd) usrpwd_ = std::make_shared<sync::AsyncRwLock<AuthUsrPwd>>(std::move(*usrpwd));
}

QResult<Auth> Auth::from_config_blocking(const config::AuthConf& conf) {
  auto pubkey = QTRY(AuthPubKey::from_config(conf.pubkey));
  auto usrpwd = QTRY(AuthUsrPwd::from_config(conf.usrpwd));
  return Auth(std::move(pubkey), std::move(usrpwd));
}

asio::awaitable<QResult<Auth>> Auth::from_config(config::AuthConf conf) {
  auto handle = runtime::spawn_blocking(runtime::QRuntime::Net,
                                        [conf = std::move(conf)] { return from_config_blocking(conf); });
  QResult<QResult<Auth>> joined = co_await handle.join();
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::move(*joined);
}

StateOpen StateOpen::create(const Auth& auth, crypto::ChaCha20Generator& prng) {
  const std::uint64_t nonce = prng.next64();
  StateOpen state;
  if (auth.pubkey()) state.pubkey.emplace();
  if (auth.usrpwd()) state.usrpwd.emplace(usrpwd::StateOpen{nonce});
  return state;
}

StateAccept StateAccept::create(const Auth& auth, crypto::ChaCha20Generator& prng) {
  const std::uint64_t nonce = prng.next64();
  StateAccept state;
  if (auth.pubkey()) state.pubkey.emplace();
  if (auth.usrpwd()) state.usrpwd.emplace(usrpwd::StateAccept{nonce});
  return state;
}

CookieAuth StateAccept::to_cookie() const {
  CookieAuth field;
  if (pubkey) field.pubkey_nonce = pubkey->nonce;
  if (usrpwd) field.usrpwd_nonce = usrpwd->nonce;
  return field;
}

StateAccept StateAccept::from_cookie(const CookieAuth& field) {
  StateAccept state;
  if (field.pubkey_nonce) state.pubkey.emplace(pubkey::StateAccept{*field.pubkey_nonce, {}});
  if (field.usrpwd_nonce) state.usrpwd.emplace(usrpwd::StateAccept{*field.usrpwd_nonce});
  return state;
}

AuthFsm::AuthFsm(const Auth& auth) {
  if (auth.pubkey()) pubkey_.emplace(auth.pubkey());
  if (auth.usrpwd()) usrpwd_.emplace(auth.usrpwd());
}

QResult<std::optional<message::ExtQBuf>> AuthFsm::send_init_syn(const StateOpen& state) const {
  std::vector<QExtUnknown> subs;
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthSendInitSyn))) {
    subs.push_back(PubKeyBytesExt{pubkey_->send_init_syn(*state.pubkey)}.to_unknown());
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthSendInitSyn))) {
    if (auto sub = usrpwd_->send_init_syn(*state.usrpwd)) subs.push_back(sub->to_unknown());
  }
  return pack(subs);
}

QResult<void> AuthFsm::recv_init_ack(StateOpen& state, const std::optional<message::ExtQBuf>& ext) const {
  const auto subs = QTRY(unpack(ext, kAuthRecvInitAck));
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthRecvInitAck))) {
    const auto sub = QTRY(take_sub<PubKeyBytesExt>(subs, kPubKeyId, kAuthRecvInitAck));
    QTRY(pubkey_->recv_init_ack(*state.pubkey, body_of(sub)));
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthRecvInitAck))) {
    const auto sub = QTRY(take_sub<usrpwd::InitAckExt>(subs, kUsrPwdId, kAuthRecvInitAck));
    QTRY(usrpwd_->recv_init_ack(*state.usrpwd, sub));
  }
  return {};
}

QResult<std::optional<message::ExtQBuf>> AuthFsm::send_open_syn(const StateOpen& state) const {
  std::vector<QExtUnknown> subs;
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthSendOpenSyn))) {
    subs.push_back(PubKeyBytesExt{pubkey_->send_open_syn(*state.pubkey)}.to_unknown());
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthSendOpenSyn))) {
    if (auto sub = QTRY(usrpwd_->send_open_syn(*state.usrpwd))) subs.push_back(sub->to_unknown());
  }
  return pack(subs);
}

QResult<void> AuthFsm::recv_open_ack(const StateOpen& state, const std::optional<message::ExtQBuf>& ext) const {
  const auto subs = QTRY(unpack(ext, kAuthRecvOpenAck));
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthRecvOpenAck))) {
    const auto sub = QTRY(take_sub<PubKeyAckExt>(subs, kPubKeyId, kAuthRecvOpenAck));
    QTRY(pubkey_->recv_open_ack(sub.has_value()));
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthRecvOpenAck))) {
    const auto sub = QTRY(take_sub<usrpwd::OpenAckExt>(subs, kUsrPwdId, kAuthRecvOpenAck));
    QTRY(usrpwd_->recv_open_ack(sub));
  }
  return {};
}

QResult<void> AuthFsm::recv_init_syn(StateAccept& state, const std::optional<message::ExtQBuf>& ext,
                                     crypto::ChaCha20Generator& prng) const {
  const auto subs = QTRY(unpack(ext, kAuthRecvInitSyn));
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthRecvInitSyn))) {
    const auto sub = QTRY(take_sub<PubKeyBytesExt>(subs, kPubKeyId, kAuthRecvInitSyn));
    QTRY(pubkey_->recv_init_syn(*state.pubkey, body_of(sub), prng));
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthRecvInitSyn))) {
    const auto sub = QTRY(take_sub<usrpwd::InitSynExt>(subs, kUsrPwdId, kAuthRecvInitSyn));
    QTRY(usrpwd_->recv_init_syn(*state.usrpwd, sub));
  }
  return {};
}

QResult<std::optional<message::ExtQBuf>> AuthFsm::send_init_ack(const StateAccept& state) const {
  std::vector<QExtUnknown> subs;
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthSendInitAck))) {
    subs.push_back(PubKeyBytesExt{pubkey_->send_init_ack(*state.pubkey)}.to_unknown());
  }
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthSendInitAck))) {
    subs.push_back(usrpwd_->send_init_ack(*state.usrpwd).to_unknown());
  }
  return pack(subs);
}

QResult<UsrPwdId> AuthFsm::recv_open_syn(const StateAccept& state, const std::optional<message::ExtQBuf>& ext) const {
  const auto subs = QTRY(unpack(ext, kAuthRecvOpenSyn));
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthRecvOpenSyn))) {
    const auto sub = QTRY(take_sub<PubKeyBytesExt>(subs, kPubKeyId, kAuthRecvOpenSyn));
    QTRY(pubkey_->recv_open_syn(*state.pubkey, body_of(sub)));
  }
  UsrPwdId id;
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthRecvOpenSyn))) {
    const auto sub = QTRY(take_sub<usrpwd::OpenSynExt>(subs, kUsrPwdId, kAuthRecvOpenSyn));
    id.user = QTRY(usrpwd_->recv_open_syn(*state.usrpwd, sub));
  }
  return id;
}

QResult<std::optional<message::ExtQBuf>> AuthFsm::send_open_ack(const StateAccept& state) const {
  std::vector<QExtUnknown> subs;
  if (QTRY(pubkey_runs(pubkey_, state.pubkey, kAuthSendOpenAck))) subs.push_back(PubKeyAckExt{}.to_unknown());
  if (QTRY(usrpwd_runs(usrpwd_, state.usrpwd, kAuthSendOpenAck))) {
    subs.push_back(usrpwd_->send_open_ack(*state.usrpwd).to_unknown());
  }
  return pack(subs);
}

}  // namespace qurel::transport::establishment::ext::auth
