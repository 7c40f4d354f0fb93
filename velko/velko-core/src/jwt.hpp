// A small reader of the one kind of JSON web token the join handshake accepts: three base64url
// segments without padding (header, claims, signature), a header whose "alg" is exactly
// "ES256", and a signature of 64 bytes R ‖ S that verifies, with ECDSA over SHA-256 of
// "header.claims", under an elliptic-curve key on P-256. Anything else ("none", HS256, a DER
// signature, another curve) is refused. Claims are the caller's to read.
// Errors are texts saying why, for the caller to put behind its own prefix.
// Thread safety: pure functions; a key may be used by several threads at once.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velko::core::jwt {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The elliptic-curve public key of a PEM text. Errors: not a PEM public key (OpenSSL's text),
// or a key of another kind.
std::expected<PublicKey, std::string> read_ec_public_key(std::string_view pem);

// The claims text of `token` once it checks out under `key`.
std::expected<std::string, std::string> verify_es256(std::string_view token, EVP_PKEY& key);

}  // namespace velko::core::jwt
