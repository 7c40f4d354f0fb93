#include <velko/core/http_client.hpp>

#include "trust_store.hpp"

#include <qurel/runtime/runtime.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace velko::core::auth {

namespace detail::http_client {

constexpr std::chrono::milliseconds kTimeout{10000};
// An answer bigger than any record of the cloud API is refused rather than held in memory.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // libcurl's TLS library cleans up at exit: the pools' threads, which may be in a request,
    // must end before that.
    qurel::runtime::stop_pools_first_at_exit();
  });
}

// Puts the shared store in place of the one libcurl would fill (it is told to load none).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  const std::size_t n = size * count;
  if (body.size() + n > kMaxBody) return 0;  // ends the transfer with a write error
  body.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace detail::http_client

struct HttpClient::Impl {
  explicit Impl(CURL* handle) : handle(handle) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { curl_easy_cleanup(handle); }

  CURL* const handle;
  std::mutex mutex;  // one transfer at a time on the handle
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> http_client() {
  detail::http_client::global_init();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(Error::http("could not create the HTTP client"));
  return HttpClient(std::make_shared<HttpClient::Impl>(handle));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  namespace d = detail::http_client;
  std::lock_guard lock(impl_->mutex);
  CURL* h = impl_->handle;
  curl_easy_reset(h);
  const std::string identification(kClientIdentification);
  d::HeaderList headers;
  if (request.identify) headers.add("x-velko-native-client: " + identification);
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  // Without a body a POST carries no content type (libcurl would name a form).
  headers.add(request.json_body ? "Content-Type: application/json" : "Content-Type:");
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.identify) curl_easy_setopt(h, CURLOPT_USERAGENT, identification.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(d::kTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &d::append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  X509_STORE* roots = velko::core::detail::TrustStore::get().loaded();
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &d::use_trust_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, roots);
  if (request.method == Method::post) {
    const std::string& payload = request.json_body ? *request.json_body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, payload.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return HttpResponse{status, std::move(body)};
  // The code's text, then the detail libcurl recorded (its first complaint of the transfer).
  const std::string reason =
      error_text[0] == '\0' ? curl_easy_strerror(rc) : fmt::format("{}: {}", curl_easy_strerror(rc), error_text);
  if (status == 0) {
    return std::unexpected(Error::http(fmt::format("error sending request for url ({}): {}", request.url, reason)));
  }
  if (d::success(status)) {
    return std::unexpected(Error::http(fmt::format("error reading response body for url ({}): {}", request.url,
                                                   rc == CURLE_WRITE_ERROR ? "the body is too large" : reason)));
  }
  return HttpResponse{status, std::string()};  // a refusal whose body could not be read
}

qurel::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The job owns the handle and the request: it runs on even when this coroutine is
  // cancelled and gone.
  auto job = qurel::runtime::spawn_blocking(
      qurel::runtime::QRuntime::App,
      [impl = impl_, request = std::move(request)]() { return HttpClient(impl).perform(request); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(Error::http(joined.error().message()));
  co_return std::move(*joined);
}

std::string api_url(const ApiBase& base, std::string_view path) {
  std::string_view trimmed = base.url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed) + std::string(path);
}

namespace detail::http_client {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host of an http URL (after "http://"): without user info and port, brackets removed.
std::string_view host_of(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool loopback(std::string_view host) {
  if (host.size() == 9 && starts_with_ignoring_case(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace detail::http_client

Result<void> check_api_base(const ApiBase& base) {
  namespace d = detail::http_client;
  const std::string_view url = base.url;
  if (d::starts_with_ignoring_case(url, "https://")) return {};
  if (d::starts_with_ignoring_case(url, "http://") && d::loopback(d::host_of(url.substr(7)))) return {};
  return std::unexpected(Error::invalid("the API base must use https (plain http is accepted only for loopback hosts)"));
}

Result<void> set_trust_roots(const std::string& pem_path) {
  std::ifstream in(pem_path);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  bool any = false;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    velko::core::detail::TrustStore::get().add(cert);
    X509_free(cert);
    any = true;
  }
  ERR_clear_error();  // the read that ended the loop
  if (!any) return std::unexpected(Error::invalid(fmt::format("no certificate in {}", pem_path)));
  return {};
}

Error api_rejection(std::string_view method, std::string_view url, long status, std::string_view body,
                    const ClientOptions& options) {
  std::string text = fmt::format("{} {} -> {} {}: {}", method, url, status, reason_phrase(status), body);
  if (status == 401 || status == 403 || status == 406) {
    text += fmt::format(" — the API rejected the credentials; check the key is correct and still active at {} "
                        "(Settings → API Keys)",
                        options.console_host);
  }
  return Error::auth(std::move(text));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace velko::core::auth
