// The client side of the cloud API (everything but router selection): the exchange of an API
// key for a bearer token, the fetch of the organisation's relay endpoints by API key or by
// bearer token, and the issue of a client certificate for mutual TLS from a signing request
// made here. Every request goes to the caller's base URL with its trailing "/" removed, after
// check_api_base, through a fresh HttpClient; nothing is retried.
// Errors of every operation:
//   Invalid — the base URL is not https (nor http to a loopback host); nothing was sent;
//   Http    — the request could not be sent or answered in 10 s, or a success's body is not
//             the expected record (malformed, cut short, a member missing, of the wrong type
//             or given twice): the reader's message is the cause, no partial record is given;
//   Auth    — a status outside 200–299 (api_rejection's text), or the texts of each operation.
// The API key, the bearer token and the private key never appear in an error or a log line.
// Cancellation of an operation: throws operation_aborted; a request already sent runs to its
// end on the App pool's blocking threads and its answer is dropped.
// Thread safety: the operations hold no shared state and may run concurrently.
#pragma once

#include <velko/core/error.hpp>
#include <velko/core/http_client.hpp>

#include <qurel/asio/fwd.hpp>
#include <qurel/config/secret_string.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::core::auth {

// A bearer token and its expiry (seconds since the Unix epoch).
struct TokenInfo {
  std::string token;
  std::string org_id;
  std::string org_slug;
  std::uint64_t expires_at = 0;

  // True from 60 s before expires_at on (always when expires_at is below 60); a clock before
  // the epoch counts as 0.
  bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// The organisation and its relay endpoints.
struct ConnectionInfo {
  std::string org;            // the name in key prefixes ("velko/{org}/")
  std::string quic_endpoint;  // "quic/" host ":" port, maybe with parameters
  std::string tls_endpoint;   // "tls/" host ":" port
  std::string udp_endpoint;   // may be empty
  std::string wss_endpoint;   // may be empty
  std::optional<std::string> org_id;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// A client certificate for mutual TLS. The private key never leaves the process; its text is
// wiped when the record goes.
struct ClientCert {
  std::string cert_pem;
  qurel::config::SecretString key_pem;  // PKCS#8 PEM
  std::string ca_chain_pem;
  std::string serial;
  std::string org_id;
  std::int64_t not_after = 0;  // seconds since the Unix epoch
};

// The records of the wire, as the API writes them. from_json reads one from a body by the
// strict rules of strict_json.hpp.
struct ExchangeResponse {
  std::string token;
  std::string org_id;
  std::string org_slug;
  std::uint64_t expires_at = 0;
  static std::expected<ExchangeResponse, std::string> from_json(std::string_view body);
};

struct ApiKeyConfigResponse {
  std::optional<std::string> org_id;
  std::string org;
  std::string velko_url;
  std::string velko_udp_url;
  std::optional<std::string> velko_quic_url;
  std::optional<std::string> velko_tls_url;
  static std::expected<ApiKeyConfigResponse, std::string> from_json(std::string_view body);
};

struct TokenConfigResponse {
  std::string org_id;
  std::string org_slug;
  std::string quic_endpoint;
  std::string tls_endpoint;  // empty when absent
  std::string udp_endpoint;  // empty when absent
  std::string wss_endpoint;
  static std::expected<TokenConfigResponse, std::string> from_json(std::string_view body);
};

struct MintCertRequest {
  std::string csr_pem;
  std::optional<std::string> org_id;  // left out of the JSON when absent
  // {"csr_pem":…,"org_id":…}. Errors: a JsonError for text that is not valid UTF-8.
  std::expected<std::string, JsonError> to_json() const;
};

struct MintCertResponse {
  std::string cert_pem;
  std::string ca_chain_pem;
  std::string serial;
  std::string not_after;  // RFC 3339
  std::string org_id;
  static std::expected<MintCertResponse, std::string> from_json(std::string_view body);
};

struct E2eAttestationResponse {
  std::string attestation;
  std::string verify_key_pem;
  std::uint64_t expires_in = 0;
  static std::expected<E2eAttestationResponse, std::string> from_json(std::string_view body);
};

// POST {base}/api/keys/token with the key in "X-API-Key".
qurel::asio::awaitable<Result<TokenInfo>> exchange_api_key_for_token(ApiBase base, ApiKey key,
                                                                    ClientOptions options = {});

// GET {base}/api/keys/config with the key in "X-API-Key". Auth "GET {url} returned no
// velko_quic_url" when the answer names no QUIC endpoint; the TLS endpoint is derived from
// the QUIC one ("tls/{host}:7443") only when "velko_tls_url" is absent or null.
qurel::asio::awaitable<Result<ConnectionInfo>> fetch_config_api_key(ApiBase base, ApiKey key,
                                                                   ClientOptions options = {});

// GET {base}/api/qurel/endpoint[?org_id=…] with the bearer token; an empty "tls_endpoint" is
// derived from the QUIC one.
qurel::asio::awaitable<Result<ConnectionInfo>> fetch_config_token(ApiBase base, BearerToken token,
                                                                 std::optional<OrgId> org_id,
                                                                 ClientOptions options = {});

// Makes a P-256 key and a signing request for CN=velko-sdk, POSTs it to {base}/api/qurel/cert
// with the bearer token and gives the issued certificate with the key. Auth "keypair gen
// failed: …", "CSR build failed: …", "CSR PEM encode failed: …", "bad not_after: …".
qurel::asio::awaitable<Result<ClientCert>> mint_client_cert(ApiBase base, BearerToken token,
                                                           std::optional<OrgId> org_id, ClientOptions options = {});

// The host of a "quic/" endpoint: the text after "quic/" up to the first ":". Auth "cannot
// derive TLS endpoint from malformed QUIC endpoint {quoted}" when the endpoint does not begin
// with "quic/" or the host is empty.
Result<std::string> quic_host(std::string_view quic_endpoint);

}  // namespace velko::core::auth
