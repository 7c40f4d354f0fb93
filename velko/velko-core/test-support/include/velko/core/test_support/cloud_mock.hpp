// CloudMock: the cloud API served over real HTTPS on 127.0.0.1 (HTTP/1.1, a port of its own,
// a server certificate from a certificate authority made at start), for tests of the cloud
// client and of everything that bootstraps through it. Routes:
//   POST /api/keys/token       "X-API-Key" checked; the token record
//   GET  /api/keys/config      "X-API-Key" checked; the endpoints by API key
//   GET  /api/qurel/endpoint   bearer token checked; the endpoints by token
//   POST /api/qurel/select     bearer token checked; the candidates, or an RTT report taken
//   POST /api/qurel/cert       bearer token checked; the signing request's self-signature,
//                              subject (exactly CN=velko-sdk) and P-256 key verified, then
//                              signed by the mock's authority for client authentication
// Wrong credentials get 401. Every request is recorded in order (method, path, raw query,
// headers, body). A route can be given a fault that replaces or rewrites its answer (a
// status with a body, a malformed or hand-made body, a delay, a body cut in the middle), and
// later layers add routes of their own. Fixtures should unset the proxy variables
// (unset_proxies(), or NO_PROXY=127.0.0.1,localhost) so that requests reach the mock.
// Thread safety: every member may be called from any thread while the server runs.
#pragma once

#include <qurel/test_pki/test_ca.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::core::test_support {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?", empty without one
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

struct MockReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  // Waited before answering (cut short when the mock stops).
  std::chrono::milliseconds delay{0};
  // Sends the head and half of the body, then closes the connection.
  bool cut_body = false;
};

// What replaces a route's answer: `reply` as it stands, or, with `rewrite`, the route's own
// answer with its body passed through `rewrite` (and `reply`'s status, delay and cut).
struct MockFault {
  MockReply reply;
  std::function<std::string(std::string)> rewrite;
};

struct CloudMockOptions {
  std::string api_key = "mock-api-key-6c1f0e";
  std::string token = "mock-bearer-token-93ad27";
  std::string org_id = "org-0001";
  std::string org_slug = "acme";
  std::string wss_endpoint = "wss://relay.test/ws";
  std::string udp_endpoint = "udp/relay.test:7447";
  std::string quic_endpoint = "quic/relay.test:443?x=1";
  // Left out of the answers when empty (the client then derives one).
  std::string tls_endpoint = "tls/relay.test:7443";
  std::uint64_t expires_at = 4102444800;  // 2100-01-01
  // The body of a selection's answer: {"candidates": …}.
  std::string candidates_json = "[]";
  std::chrono::seconds cert_validity = std::chrono::hours(24);
  // The authority that certifies the mock and signs client certificates; none: a new one.
  std::optional<qurel::test_pki::TestCa> ca{};
};

class CloudMock {
 public:
  using Handler = std::function<MockReply(const RecordedRequest&)>;

  // Starts serving on 127.0.0.1 with a new certificate authority; throws std::runtime_error
  // when the server cannot start.
  explicit CloudMock(CloudMockOptions options = {});
  CloudMock(const CloudMock&) = delete;
  CloudMock& operator=(const CloudMock&) = delete;
  // Stops serving: a delayed answer is cut short, then the server's threads are joined.
  ~CloudMock();

  // "https://127.0.0.1:{port}".
  std::string base_url() const;
  std::uint16_t port() const;
  const qurel::test_pki::TestCa& ca() const;
  const CloudMockOptions& options() const;

  // Gives the route `method path` the fault, until clear_faults().
  void set_fault(std::string method, std::string path, MockFault fault);
  void clear_faults();
  // Adds a route, or replaces one of the above.
  void add_route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Unsets the proxy variables, so that requests reach the mock.
void unset_proxies();

// Adds `mock`'s authority to the roots every later cloud request trusts (process-wide:
// auth::set_trust_roots). Throws std::runtime_error when that fails.
void trust(const CloudMock& mock);

}  // namespace velko::core::test_support
