// The authentication settings at transport/auth: user and password ("usrpwd") and an RSA
// key pair ("pubkey"). The password and the inline private key are secrets: printed
// redacted, left out of every write of their whole record, wiped on release; a lookup of
// the key itself gives the text. "user" and "password" go together: replacing "usrpwd"
// whole by path insertion checks it, and so does whole-tree validation (usrpwd_is_valid).
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>
#include <qurel/config/secret_string.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qurel::config {

struct UsrPwdConf {
  // The user name this node presents; credentials go out only when both are set.
  std::optional<std::string> user;
  std::optional<SecretString> password;
  // Path of the "user:password" table accepted from peers.
  std::optional<std::string> dictionary_file;

  bool operator==(const UsrPwdConf&) const = default;
  static const RecordDesc<UsrPwdConf>& record_desc();
};

// True when "user" and "password" are both set or both unset (an empty text counts as set).
bool usrpwd_is_valid(const UsrPwdConf& conf);

struct PubKeyConf {
  // PKCS#1 PEM texts; used instead of the files when either is set.
  std::optional<std::string> public_key_pem;
  std::optional<SecretString> private_key_pem;
  std::optional<std::string> public_key_file;
  std::optional<std::string> private_key_file;
  // Read by no consumer; kept and written back.
  std::optional<std::uint64_t> key_size;
  std::optional<std::string> known_keys_file;

  bool operator==(const PubKeyConf&) const = default;
  static const RecordDesc<PubKeyConf>& record_desc();
};

struct AuthConf {
  UsrPwdConf usrpwd;
  PubKeyConf pubkey;

  bool operator==(const AuthConf&) const = default;
  static const RecordDesc<AuthConf>& record_desc();
};

}  // namespace qurel::config
