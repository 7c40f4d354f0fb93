// User/password authentication, sub-extension 2 of the authentication extension. An opener
// with credentials proves it knows its password without sending it: the acceptor sends a
// random 64-bit nonce in InitAck, the opener answers in OpenSyn with its user name and the
// HMAC-SHA3-256 keyed by the nonce's 8 little-endian bytes over the password, and the
// acceptor recomputes it from its dictionary and compares in constant time.
// Headers and bodies: InitSyn unit 0x02; InitAck q64 0x22, the nonce; OpenSyn bytes 0x42, the
// user and the HMAC, each length-prefixed; OpenAck unit 0x02.
// Nothing here logs or prints a password, a dictionary entry or a proof: the debug forms give
// counts only. Passwords are kept as SecretString, wiped when the store goes.
// Thread safety: AuthUsrPwd is an immutable value, shared behind an AsyncRwLock that only
// readers take; AuthUsrPwdFsm may serve any number of handshakes at once.
#pragma once

#include <qurel/codec/qext_typed.hpp>
#include <qurel/crypto/hmac.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_rw_lock.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qurel::config {
struct UsrPwdConf;
}  // namespace qurel::config

namespace qurel::transport::establishment::ext::auth {

class AuthUsrPwd {
 public:
  // The store the configuration describes, or none when it has neither a dictionary nor both
  // a user and a password. Reads the dictionary file: call it on a thread that may block.
  // Dictionary: one "user:password" per line (LF or CR LF), both trimmed, the password may
  // hold colons, blank lines skipped, a later line for a user replacing an earlier one.
  // Warns when the file is readable by group or others. Errors (after the label "UsrPwd
  // extension - From config."): "Invalid user-password dictionary file: {}." with the I/O
  // error or "invalid format", "empty user", "empty password"; the runtime does not start.
  static QResult<std::optional<AuthUsrPwd>> from_config(const config::UsrPwdConf& conf);

  // True when this node presents credentials when it opens a link.
  bool has_credentials() const;
  std::size_t dictionary_size() const;

  // The opener's proof for `nonce`: its user name and HMAC. Errors: no credentials; the HMAC
  // could not be computed.
  struct Proof {
    std::vector<std::uint8_t> user;
    crypto::hmac::Digest hmac;
  };
  QResult<Proof> prove(std::uint64_t nonce) const;

  // The acceptor's check of a received proof for `nonce`. Errors: UnknownUser, WrongPassword
  // (as kinds, texts "unknown user" and "wrong password"); the HMAC could not be computed.
  struct UnknownUser {};
  struct WrongPassword {};
  QResult<void> check(std::span<const std::uint8_t> user, std::span<const std::uint8_t> hmac,
                      std::uint64_t nonce) const;

 private:
  struct Store;
  explicit AuthUsrPwd(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

  std::shared_ptr<const Store> store_;
};

using SharedAuthUsrPwd = std::shared_ptr<sync::AsyncRwLock<AuthUsrPwd>>;

namespace usrpwd {

using InitSynExt = codec::QExtUnit<2>;
using InitAckExt = codec::QExtQ64<2>;
using OpenSynExt = codec::QExtQBuf<2>;
using OpenAckExt = codec::QExtUnit<2>;

// The nonce: drawn when the state is made; the opener's is replaced by the acceptor's.
struct StateOpen {
  std::uint64_t nonce = 0;
};
struct StateAccept {
  std::uint64_t nonce = 0;
};

}  // namespace usrpwd

// The steps. Every error reads "{label} {text}" with the labels "UsrPwd extension - Recv
// InitSyn." (also used by recv_init_ack), "... - Send OpenSyn.", "... - Recv OpenSyn.",
// "... - Recv OpenAck.".
class AuthUsrPwdFsm {
 public:
  explicit AuthUsrPwdFsm(SharedAuthUsrPwd store) : store_(std::move(store)) {}

  // Opener. recv_init_ack error: "Decoding error." when credentials are configured and
  // InitAck lacks the nonce. send_open_syn error: "Encoding error.". recv_open_ack error:
  // "Expected extension." when credentials are configured and OpenAck lacks the reply.
  std::optional<usrpwd::InitSynExt> send_init_syn(const usrpwd::StateOpen& state) const;
  QResult<void> recv_init_ack(usrpwd::StateOpen& state, const std::optional<usrpwd::InitAckExt>& ext) const;
  QResult<std::optional<usrpwd::OpenSynExt>> send_open_syn(const usrpwd::StateOpen& state) const;
  QResult<void> recv_open_ack(const std::optional<usrpwd::OpenAckExt>& ext) const;

  // Acceptor. recv_init_syn error: "Expected extension.". recv_open_syn errors: "Expected
  // extension."; "Decoding error."; "Invalid user."; "Encoding error."; "Invalid password.".
  // recv_open_syn returns the proved user name.
  QResult<void> recv_init_syn(usrpwd::StateAccept& state, const std::optional<usrpwd::InitSynExt>& ext) const;
  usrpwd::InitAckExt send_init_ack(const usrpwd::StateAccept& state) const;
  QResult<std::vector<std::uint8_t>> recv_open_syn(const usrpwd::StateAccept& state,
                                                   const std::optional<usrpwd::OpenSynExt>& ext) const;
  usrpwd::OpenAckExt send_open_ack(const usrpwd::StateAccept& state) const;

 private:
  const SharedAuthUsrPwd store_;
};

}  // namespace qurel::transport::establishment::ext::auth

template <>
struct fmt::formatter<qurel::transport::establishment::ext::auth::AuthUsrPwd> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::establishment::ext::auth::AuthUsrPwd& store, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "AuthUsrPwd {{ lookup: [REDACTED; {} entries], credentials: {} }}",
                          store.dictionary_size(), store.has_credentials() ? "[REDACTED]" : "None");
  }
};

template <>
struct fmt::formatter<qurel::transport::establishment::ext::auth::AuthUsrPwd::UnknownUser>
    : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::transport::establishment::ext::auth::AuthUsrPwd::UnknownUser, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("unknown user", ctx);
  }
};

template <>
struct fmt::formatter<qurel::transport::establishment::ext::auth::AuthUsrPwd::WrongPassword>
    : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::transport::establishment::ext::auth::AuthUsrPwd::WrongPassword, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("wrong password", ctx);
  }
};
