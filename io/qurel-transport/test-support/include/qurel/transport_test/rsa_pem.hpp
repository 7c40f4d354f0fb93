// RSA key pairs as PKCS#1 PEM texts ("BEGIN RSA PUBLIC KEY" / "BEGIN RSA PRIVATE KEY"), made
// by OpenSSL as another program would write them, for the tests of the key configuration.
// Thread safety: free functions.
#pragma once

#include <string>

namespace qurel::transport_test {

struct PemKeyPair {
  std::string public_pem;
  std::string private_pem;
};

// A fresh pair; stops the test program if OpenSSL cannot make one.
PemKeyPair make_pem_key_pair(unsigned bits = 1024);

}  // namespace qurel::transport_test
