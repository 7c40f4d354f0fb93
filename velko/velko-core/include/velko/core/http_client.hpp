// The HTTP client of the cloud API: one fresh client per operation, with the module's fixed
// identification (user agent and the header "x-velko-native-client", both
// "velko-core/0.1.0 qurel/1.9.0") unless a request asks for none, HTTP/1.1 only, a total limit
// per request from connecting to the end of the body (10 s unless the request sets its own),
// server certificates verified against one set of roots shared by every client and read once
// per process at the first request (the bundle SSL_CERT_FILE names when it is set, as the
// stack's TLS and QUIC links read it; else the system's bundle and directory) plus the ones
// set_trust_roots adds, no redirect followed, and the proxies the standard environment
// variables name. Nothing relaxes certificate verification.
// Also here: the distinct parameter types of the cloud operations, the https-only check of
// the API base, and the uniform text of a refused request.
// Never log or format an ApiKey or a BearerToken: they have no formatter on purpose.
// Thread safety: a client belongs to one operation at a time; the free functions may be
// called from any thread.
#pragma once

#include <velko/core/error.hpp>

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::core::auth {

// The base URL of the cloud API, as the caller gives it (trailing "/" allowed).
struct ApiBase {
  explicit ApiBase(std::string url) : url(std::move(url)) {}
  std::string url;
};
struct ApiKey {
  explicit ApiKey(std::string value) : value(std::move(value)) {}
  std::string value;
};
struct BearerToken {
  explicit BearerToken(std::string value) : value(std::move(value)) {}
  std::string value;
};
struct OrgId {
  explicit OrgId(std::string value) : value(std::move(value)) {}
  std::string value;
};

// The built-in cloud API base, used when the caller names none: deployment configuration
// (the CMake setting VELKO_DEFAULT_API_BASE), a placeholder under ".invalid" by default, so that
// a build not configured for a deployment fails visibly at its first request.
extern const std::string_view DEFAULT_API_BASE;

inline constexpr std::string_view kClientIdentification = "velko-core/0.1.0 qurel/1.9.0";

struct ClientOptions {
  // The operator web console that the credential hint of a refused request points to.
  std::string console_host = "the operator web console";
};

enum class Method : std::uint8_t { get, post };

struct HttpRequest {
  Method method = Method::get;
  std::string url;
  // Besides the identification: the credentials, say ("Authorization", "Bearer …").
  std::vector<std::pair<std::string, std::string>> headers;
  // A POST body, sent as application/json; none sends an empty body.
  std::optional<std::string> json_body;
  // The request's total limit; none: 10 s.
  std::optional<std::chrono::milliseconds> timeout{};
  // False sends neither the user agent nor "x-velko-native-client".
  bool identify = true;
};

struct HttpResponse {
  long status = 0;
  // The whole body; empty when the answer was not a success and its body could not be read.
  std::string body;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends `request` and reads the whole answer, blocking the calling thread (at most its limit).
  // Errors: Http — the request could not be sent, no answer came in time, or the body of a
  // success could not be read whole. A status outside 200–299 is an answer, not an error.
  Result<HttpResponse> perform(const HttpRequest& request) const;

  // As perform(), on the App pool's blocking threads; resumes on the caller's executor.
  // Cancellation: throws operation_aborted; the request itself runs to its end.
  qurel::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  struct Impl;

 private:
  friend Result<HttpClient> http_client();
  explicit HttpClient(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

// A new client for one operation. Errors: Http when the client library cannot make one.
Result<HttpClient> http_client();

// Refuses a base URL that would send credentials in clear text: anything but https, except
// plain http to a loopback host (127.0.0.0/8, ::1, "localhost"). Error: Invalid "the API base
// must use https (plain http is accepted only for loopback hosts)".
Result<void> check_api_base(const ApiBase& base);

// The URL of `path` under `base`, every trailing "/" of the base removed.
std::string api_url(const ApiBase& base, std::string_view path);

// Adds the certificates of the PEM file `pem_path` to the roots that every later request
// trusts, besides the base bundle (tests and their local servers); the router probes trust
// them too. Process-wide; not reachable from Python or the environment. Errors: Invalid when
// the file holds no certificate.
Result<void> set_trust_roots(const std::string& pem_path);

// The refusal of a request: Auth "{method} {url} -> {status} {reason}: {body}", followed for
// 401, 403 and 406 by the hint that the credentials were rejected, naming the console.
Error api_rejection(std::string_view method, std::string_view url, long status, std::string_view body,
                    const ClientOptions& options = {});

// The reason phrase of an HTTP status ("Unauthorized"); "<unknown status code>" for others.
std::string_view reason_phrase(long status);

}  // namespace velko::core::auth
