// Reading key and certificate material: the strict base64 decoder, PEM blocks selected by
// label, the three sources of a key or a certificate (inline text, base64 text, a file),
// and the trust anchors of an endpoint's configured CA.
// Thread safety: free functions.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links {

using Der = std::vector<std::uint8_t>;

// Standard alphabet, "=" padding required and canonical, trailing bits zero, no whitespace.
// Error: "Unable to perform base64 decoding: {what is wrong, with its offset}".
QResult<std::string> base64_decode(std::string_view text);

struct PemBlock {
  std::string label;
  Der der;
};

// Every "-----BEGIN {label}-----" ... "-----END {label}-----" block in order; text outside
// blocks is skipped. Error (the bare description; callers add their context): a block
// without its END line, an END of another label, or a body that is not base64.
QResult<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

// The three setting names of one item, in the order of precedence.
struct SourceKeys {
  std::string_view raw;
  std::string_view base64;
  std::string_view file;
};

// The bytes of the first source present. The file is read on the acceptor pool's blocking
// threads. Errors: "Unable to perform base64 decoding: {}"; "Invalid TLS private key file:
// {}" / "Empty TLS key." (a zero-byte file); "Missing TLS private key.".
asio::awaitable<QResult<std::string>> load_tls_key(protocol::Parameters config, SourceKeys keys);
// As load_tls_key; errors "Invalid TLS certificate file: {}", "Missing tls certificates."; an
// empty file is passed on.
asio::awaitable<QResult<std::string>> load_tls_certificate(protocol::Parameters config, SourceKeys keys);

// An ordered store of CA certificates.
struct TrustAnchors {
  std::vector<std::shared_ptr<X509>> certs;
};

// The CERTIFICATE blocks of `pem`, parsed, in order. Errors: "Error processing PEM
// certificates: {}." (malformed PEM), "Error processing trust anchor: {}." (the first block
// that is not a certificate).
QResult<TrustAnchors> process_pem(std::string_view pem);

// root_ca_certificate_raw, then _base64, then _file (read here, synchronously); nothing when
// none is set. A source without any CERTIFICATE block gives an empty store. Errors: those of
// base64_decode and process_pem; the I/O error's own text for a file that cannot be read.
QResult<std::optional<TrustAnchors>> load_trust_anchors(const protocol::Parameters& config);

// The roots a listener with mutual TLS checks client chains against: the configured ones only.
// Errors: load_trust_anchors'; "Missing root certificates while mTLS is enabled." when none
// is configured; "Cannot build the client certificate verifier: the root certificate store is
// empty" when the source holds no certificate.
QResult<TrustAnchors> load_client_roots(const protocol::Parameters& config);

// The DER of the first key of the first kind present: "RSA PRIVATE KEY" (PKCS#1), then
// "PRIVATE KEY" (PKCS#8), then "EC PRIVATE KEY" (SEC1). `side` is "client" or "server".
// Errors: "Error processing {side} key: {}."; "No private key found for TLS {side}.".
QResult<PemBlock> select_private_key(std::string_view pem, std::string_view side);
// The CERTIFICATE blocks in order. Error: "Error processing {side} certificate: {}.".
QResult<std::vector<Der>> select_certificates(std::string_view pem, std::string_view side);

// A side's certificate chain and the first key found, as select_certificates and
// select_private_key give them. The key's bytes are wiped with the object.
struct ChainAndKey {
  std::vector<Der> chain;
  PemBlock key;
  ChainAndKey() = default;
  ChainAndKey(const ChainAndKey&) = delete;
  ChainAndKey& operator=(const ChainAndKey&) = delete;
  ~ChainAndKey();
};

// The "{prefix}_private_key_*" key, then the "{prefix}_certificate_*" chain of one side
// ("connect" for the "client", "listen" for the "server"); the key text read on the way is
// wiped. Errors: load_tls_key's, load_tls_certificate's, select_certificates' then
// select_private_key's.
asio::awaitable<QResult<std::unique_ptr<ChainAndKey>>> load_chain_and_key(protocol::Parameters config,
                                                                          std::string_view prefix,
                                                                          std::string_view side);

// "true" / "false" exactly; `absent` when the key is not set. Error: `message` then the value.
QResult<bool> read_flag(const protocol::Parameters& config, std::string_view key, bool absent,
                        std::string_view message);

}  // namespace qurel::links
