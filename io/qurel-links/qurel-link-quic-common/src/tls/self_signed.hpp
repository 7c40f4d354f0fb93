// A fresh self-signed certificate for the unprotected listener: ECDSA P-256 signed with
// SHA-256, no subject alternative names. The key PEM is a secret: wipe it after use.
#pragma once

#include <qurel/result/result.hpp>

#include <string>

namespace qurel::links::quic::detail {

struct SelfSignedPem {
  std::string cert;
  std::string key;
};

// Error: OpenSSL's reason.
QResult<SelfSignedPem> make_self_signed_certificate();

}  // namespace qurel::links::quic::detail
