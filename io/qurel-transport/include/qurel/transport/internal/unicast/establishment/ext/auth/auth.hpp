// The authentication handshake extension (QBuf, id 3 in all four messages): a container whose
// body is a chain of sub-extensions, 1 public key and 2 user/password, each handed to its own
// steps. Auth is the node-wide configuration, built once from transport/auth; AuthFsm drives
// one handshake's steps over it; StateOpen and StateAccept are one handshake's states. Either
// part may be configured alone, both together, or none; with none the extension never goes out.
// Errors read "{label} {text}": the container's labels ("Auth extension - Recv OpenSyn.")
// with "Invalid PubKey configuration.", "Invalid UsrPwd configuration.", "Decoding error.",
// "Encoding error.", and the sub-extensions' own errors unchanged.
// Thread safety: Auth is a cheap shared handle, read-only once built; AuthFsm may serve any
// number of handshakes at once; states belong to one handshake.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/usrpwd.hpp>
#include <qurel/transport/transport_auth_id.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qurel::config {
struct AuthConf;
}  // namespace qurel::config

namespace qurel::transport::establishment::ext::auth {

class Auth {
 public:
  // Neither part.
  Auth() = default;
  Auth(std::optional<AuthPubKey> pubkey, std::optional<AuthUsrPwd> usrpwd);

  // The public-key part first, then the user/password part, from the configuration; key and
  // dictionary files are read on the "net" pool's blocking threads. Errors: the first error
  // of AuthPubKey::from_config or AuthUsrPwd::from_config; the runtime does not start.
  static asio::awaitable<QResult<Auth>> from_config(config::AuthConf conf);
  // The same on the calling thread, which may block on the files.
  static QResult<Auth> from_config_blocking(const config::AuthConf& conf);

  // Null when that part is not configured.
  const SharedAuthPubKey& pubkey() const { return pubkey_; }
  const SharedAuthUsrPwd& usrpwd() const { return usrpwd_; }

 private:
  SharedAuthPubKey pubkey_;
  SharedAuthUsrPwd usrpwd_;
};

// One handshake's states. Creating one draws one 64-bit value from the manager's generator
// (locked by the caller) whether or not user/password is configured; it is the user/password
// nonce when that part exists (the acceptor's challenge). A sub-state exists exactly when its
// part is configured.
struct StateOpen {
  std::optional<pubkey::StateOpen> pubkey{};
  std::optional<usrpwd::StateOpen> usrpwd{};
  static StateOpen create(const Auth& auth, crypto::ChaCha20Generator& prng);
};

struct StateAccept {
  std::optional<pubkey::StateAccept> pubkey{};
  std::optional<usrpwd::StateAccept> usrpwd{};
  static StateAccept create(const Auth& auth, crypto::ChaCha20Generator& prng);

  // The cookie field: the nonces only. A public-key sub-state read back has no encrypted nonce.
  CookieAuth to_cookie() const;
  static StateAccept from_cookie(const CookieAuth& field);
};

class AuthFsm {
 public:
  explicit AuthFsm(const Auth& auth);

  // Opener. `prng` is the manager's generator, locked by the caller.
  QResult<std::optional<message::ExtQBuf>> send_init_syn(const StateOpen& state) const;
  QResult<void> recv_init_ack(StateOpen& state, const std::optional<message::ExtQBuf>& ext) const;
  QResult<std::optional<message::ExtQBuf>> send_open_syn(const StateOpen& state) const;
  QResult<void> recv_open_ack(const StateOpen& state, const std::optional<message::ExtQBuf>& ext) const;

  // Acceptor.
  QResult<void> recv_init_syn(StateAccept& state, const std::optional<message::ExtQBuf>& ext,
                              crypto::ChaCha20Generator& prng) const;
  QResult<std::optional<message::ExtQBuf>> send_init_ack(const StateAccept& state) const;
  QResult<UsrPwdId> recv_open_syn(const StateAccept& state, const std::optional<message::ExtQBuf>& ext) const;
  QResult<std::optional<message::ExtQBuf>> send_open_ack(const StateAccept& state) const;

 private:
  std::optional<AuthPubKeyFsm> pubkey_;
  std::optional<AuthUsrPwdFsm> usrpwd_;
};

}  // namespace qurel::transport::establishment::ext::auth

// "UsrPwdId(Some([97, 98]))" or "UsrPwdId(None)".
template <>
struct fmt::formatter<qurel::transport::establishment::ext::auth::UsrPwdId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::establishment::ext::auth::UsrPwdId& id, FormatContext& ctx) const {
    if (!id.user) return fmt::format_to(ctx.out(), "UsrPwdId(None)");
    return fmt::format_to(ctx.out(), "UsrPwdId(Some([{}]))", fmt::join(*id.user, ", "));
  }
};

// The nonces are redacted: the public-key nonce is the secret the opener must prove it can
// decrypt.
template <>
struct fmt::formatter<qurel::transport::establishment::ext::auth::StateAccept> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::establishment::ext::auth::StateAccept& s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "StateAccept {{ pubkey: {}, usrpwd: {} }}", s.pubkey ? "[REDACTED]" : "None",
                          s.usrpwd ? "[REDACTED]" : "None");
  }
};
