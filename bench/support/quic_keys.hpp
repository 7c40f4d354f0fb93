// The certificates of the QUIC benchmarks, made once per program by a test authority: the
// listener's key and certificate and the dialler's trust, each as endpoint configuration
// (the text after "#"). Header-only: only the programs that link the test authority use it.
// Thread safety: the first call of each makes its value (static locals); any thread.
#pragma once

#include <qurel/test_pki/test_ca.hpp>

#include <string>

namespace qurel::bench {

inline const test_pki::TestCa& quic_ca() {
  static const test_pki::TestCa root = test_pki::TestCa::root();
  return root;
}

inline std::string quic_keys() {
  static const test_pki::IssuedCert cert = quic_ca().server();
  return "listen_private_key_raw=" + cert.key_pem + ";listen_certificate_raw=" + cert.chain_pem;
}

inline std::string quic_trust() { return "root_ca_certificate_raw=" + quic_ca().cert_pem(); }

}  // namespace qurel::bench
