// The key pair and signing request of a client certificate (OpenSSL stays in client_key.cpp).
#pragma once

#include <velko/core/error.hpp>

#include <qurel/config/secret_string.hpp>

#include <string>

namespace velko::core::auth::detail {

struct ClientKey {
  qurel::config::SecretString key_pem;  // PKCS#8
  std::string csr_pem;                  // CN=velko-sdk, signed with SHA-256
};

// A new P-256 key and its signing request. Errors: Auth "keypair gen failed: …", "CSR build
// failed: …", "CSR PEM encode failed: …".
Result<ClientKey> make_client_key();

}  // namespace velko::core::auth::detail
