// TestCa: a certificate authority made at test time (OpenSSL), and the certificates it issues:
// servers reachable as 127.0.0.1, ::1 and localhost, clients with a chosen common name,
// intermediates, and certificates valid for a chosen window (expired, short-lived). Keys are
// P-256 unless RSA is asked for. Nothing touches the disk; tests write files as they need.
// Failures of OpenSSL throw std::runtime_error (test code only).
// Thread safety: a value type sharing immutable state; issuing from several threads is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::test_pki {

enum class KeyKind : std::uint8_t { EcP256, Rsa2048 };

// How the subject's common name is encoded.
enum class CnEncoding : std::uint8_t { Utf8String, PrintableString, BmpString };

struct CertSpec {
  // Nothing: a subject without a common name (an organisation only).
  std::optional<std::string> common_name = "localhost";
  CnEncoding cn_encoding = CnEncoding::Utf8String;
  // Subject alternative names.
  std::vector<std::string> dns_names = {};
  std::vector<std::string> ip_addresses = {};
  // Validity, relative to the moment of issue.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  KeyKind key = KeyKind::EcP256;
};

struct IssuedCert {
  std::string cert_pem;
  // The certificate then every intermediate above it, the root left out (what a peer sends).
  std::string chain_pem;
  // "PRIVATE KEY" (PKCS#8).
  std::string key_pem;
  // "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1).
  std::string key_pem_traditional;
  std::vector<std::uint8_t> der;
  // chain_pem's certificates as DER, in the same order.
  std::vector<std::vector<std::uint8_t>> chain_der;
  // The end of validity, to the second.
  std::chrono::system_clock::time_point not_after;
};

class TestCa {
 public:
  // A self-signed root valid from an hour ago for `validity`.
  static TestCa root(std::string_view common_name = "Qurel Test Root CA",
                     std::chrono::seconds validity = std::chrono::hours(24 * 365));

  // The CA of an existing root certificate and its private key (PEM, any key form OpenSSL
  // reads), to issue under an authority made elsewhere (another process, a script).
  static TestCa from_pem(std::string_view cert_pem, std::string_view key_pem);

  // A CA certified by this one.
  TestCa intermediate(std::string_view common_name, std::chrono::seconds validity = std::chrono::hours(24 * 365)) const;

  IssuedCert issue(const CertSpec& spec) const;
  // SAN IP:127.0.0.1, IP:::1, DNS:localhost; `validity` from an hour ago.
  IssuedCert server(std::string_view common_name = "localhost",
                    std::chrono::seconds validity = std::chrono::hours(24)) const;
  // A leaf with that common name and no alternative names.
  IssuedCert client(std::string_view common_name) const;
  // Certifies the subject and the public key of the PKCS#10 request `csr_pem`, whose own
  // signature must verify, for `validity` from an hour ago: for client authentication when
  // `client_auth`, else for a server. The key fields of the result are empty (the key stays
  // with whoever made the request).
  IssuedCert sign_request(std::string_view csr_pem, std::chrono::seconds validity, bool client_auth) const;

  // This CA's own certificate.
  const std::string& cert_pem() const;
  // This CA's private key, "PRIVATE KEY" (PKCS#8).
  std::string key_pem() const;
  std::vector<std::uint8_t> cert_der() const;

  struct State;

 private:
  explicit TestCa(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Standard base64 with padding, no line breaks (for the "_base64" settings).
std::string base64(std::string_view bytes);

}  // namespace qurel::test_pki
