#include <velko/core/test_support/cloud_mock.hpp>

#include <velko/core/http_client.hpp>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace velko::core::test_support {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

MockReply json_reply(int status, const nlohmann::json& body) { return MockReply{.status = status, .body = body.dump()}; }

MockReply refused(int status, std::string_view why) { return json_reply(status, {{"error", why}}); }

// Why the signing request of the certificate route is refused, or nothing when it is sound:
// its own signature verifies, its subject is exactly CN=velko-sdk, its key is P-256.
std::optional<std::string> csr_fault(const std::string& csr_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())),
                                                BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
  if (!request) return "csr_pem is not a PEM signing request";
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) return "the signing request's signature fails";
  char curve[64] = {};
  std::size_t curve_len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len) != 1 ||
      std::string_view(curve) != "prime256v1") {
    return "the key is not P-256";
  }
  const X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_NAME_entry_count(subject) != 1) return "the subject must hold exactly CN=velko-sdk";
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName ||
      std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<std::size_t>(ASN1_STRING_length(cn))) != "velko-sdk") {
    return "the subject must hold exactly CN=velko-sdk";
  }
  if (X509_REQ_get_attr_count(request.get()) != 0) return "the signing request carries attributes";
  return std::nullopt;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string serial_of(const std::string& cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                     BN_free);
  char* hex = BN_bn2hex(serial.get());
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

struct CloudMock::Impl {
  explicit Impl(CloudMockOptions opts)
      : options(std::move(opts)), ca(options.ca ? *options.ca : qurel::test_pki::TestCa::root("Velko Cloud Mock CA")), server_cert(ca.server()) {}

  // Constant once serving.
  const CloudMockOptions options;
  const qurel::test_pki::TestCa ca;
  const qurel::test_pki::IssuedCert server_cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread serving;
  std::uint16_t port = 0;

  // Guarded by mutex.
  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, MockFault> faults;

  bool has_api_key(const RecordedRequest& r) const { return r.header("X-API-Key") == options.api_key; }
  bool has_token(const RecordedRequest& r) const { return r.header("Authorization") == "Bearer " + options.token; }

  void add_default_routes();
  void serve(const httplib::Request& req, httplib::Response& res);
  // Waits `delay` or until the mock stops; false when it stopped.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !stopping_changed.wait_for(lock, delay, [&] { return stopping; });
  }
};

void CloudMock::Impl::add_default_routes() {
  routes[{"POST", "/api/keys/token"}] = [this](const RecordedRequest& r) {
    if (!has_api_key(r)) return refused(401, "invalid API key");
    return json_reply(200, {{"token", options.token},
                            {"org_id", options.org_id},
                            {"org_slug", options.org_slug},
                            {"expires_at", options.expires_at}});
  };
  routes[{"GET", "/api/keys/config"}] = [this](const RecordedRequest& r) {
    if (!has_api_key(r)) return refused(401, "invalid API key");
    nlohmann::json body = {{"org_id", options.org_id},
                           {"org", options.org_slug},
                           {"velko_url", options.wss_endpoint},
                           {"velko_udp_url", options.udp_endpoint},
                           {"velko_quic_url", options.quic_endpoint}};
    if (!options.tls_endpoint.empty()) body["velko_tls_url"] = options.tls_endpoint;
    return json_reply(200, body);
  };
  routes[{"GET", "/api/qurel/endpoint"}] = [this](const RecordedRequest& r) {
    if (!has_token(r)) return refused(401, "invalid token");
    nlohmann::json body = {{"org_id", options.org_id},
                           {"org_slug", options.org_slug},
                           {"quic_endpoint", options.quic_endpoint},
                           {"udp_endpoint", options.udp_endpoint},
                           {"wss_endpoint", options.wss_endpoint}};
    if (!options.tls_endpoint.empty()) body["tls_endpoint"] = options.tls_endpoint;
    return json_reply(200, body);
  };
  routes[{"POST", "/api/qurel/select"}] = [this](const RecordedRequest& r) {
    if (!has_token(r)) return refused(401, "invalid token");
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refused(400, "the body is not a JSON object");
    if (body.contains("client_rtts_us")) return json_reply(200, nlohmann::json::object());  // an RTT report
    return MockReply{.status = 200, .body = "{\"candidates\":" + options.candidates_json + "}"};
  };
  routes[{"POST", "/api/qurel/cert"}] = [this](const RecordedRequest& r) {
    if (!has_token(r)) return refused(401, "invalid token");
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("csr_pem") || !body["csr_pem"].is_string()) {
      return refused(400, "the body must hold csr_pem");
    }
    const std::string csr_pem = body["csr_pem"];
    if (auto fault = csr_fault(csr_pem)) return refused(400, *fault);
    const auto cert = ca.sign_request(csr_pem, options.cert_validity, true);
    return json_reply(200, {{"cert_pem", cert.cert_pem},
                            {"ca_chain_pem", ca.cert_pem()},
                            {"serial", serial_of(cert.cert_pem)},
                            {"not_after", rfc3339_utc(cert.not_after)},
                            {"org_id", body.value("org_id", options.org_id)}});
  };
}

void CloudMock::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{.method = req.method,
                           .path = req.path,
                           .query = {},
                           .version = req.version,
                           .headers = {req.headers.begin(), req.headers.end()},
                           .body = req.body};
  if (const auto mark = req.target.find('?'); mark != std::string::npos) recorded.query = req.target.substr(mark + 1);
  Handler handler;
  std::optional<MockFault> fault;
  {
    std::lock_guard lock(mutex);
    requests.push_back(recorded);
    const std::pair key{req.method, req.path};
    if (auto it = routes.find(key); it != routes.end()) handler = it->second;
    if (auto it = faults.find(key); it != faults.end()) fault = it->second;
  }
  MockReply reply = handler ? handler(recorded) : refused(404, "no such route");
  if (fault) {
    std::string body = std::move(reply.body);
    reply = fault->reply;
    if (fault->rewrite) reply.body = fault->rewrite(std::move(body));
  }
  if (reply.delay.count() > 0 && !wait(reply.delay)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  if (!reply.cut_body) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  res.set_content_provider(body->size(), reply.content_type.c_str(),
                           [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset == 0) sink.write(body->data(), body->size() / 2);
                             return false;  // the rest never comes: the connection closes
                           });
}

CloudMock::CloudMock(CloudMockOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.add_default_routes();
  auto pem_object = [](const std::string& pem, auto read) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return read(bio.get());
  };
  X509* cert = pem_object(impl.server_cert.cert_pem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
  EVP_PKEY* key =
      pem_object(impl.server_cert.key_pem, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });
  impl.server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!impl.server->is_valid()) throw std::runtime_error("the mock's TLS server could not be set up");
  // A client under load (sanitizers, a busy machine) can take seconds between its TCP connect
  // and its first TLS record while it loads the system's roots; cpp-httplib's default of 5 s
  // would drop it mid-handshake.
  impl.server->set_read_timeout(60, 0);
  impl.server->set_write_timeout(60, 0);
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.serve(req, res); };
  // Every path: the handler answers unknown routes itself (404), recording them too.
  impl.server->Get(".*", handler);
  impl.server->Post(".*", handler);
  impl.server->Put(".*", handler);
  impl.server->Delete(".*", handler);
  const int port = impl.server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the mock could not bind 127.0.0.1");
  impl.port = static_cast<std::uint16_t>(port);
  impl.serving = std::thread([&impl] { impl.server->listen_after_bind(); });
  // cpp-httplib 0.11 has no readiness wait: the listening socket is bound already, so a
  // request made now queues in the kernel until the loop starts; still, hand the port out
  // only once the loop runs, so that stop() can never come before it.
  while (!impl.server->is_running()) std::this_thread::yield();
}

CloudMock::~CloudMock() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  impl_->serving.join();
}

std::string CloudMock::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t CloudMock::port() const { return impl_->port; }
const qurel::test_pki::TestCa& CloudMock::ca() const { return impl_->ca; }
const CloudMockOptions& CloudMock::options() const { return impl_->options; }

void CloudMock::set_fault(std::string method, std::string path, MockFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[{std::move(method), std::move(path)}] = std::move(fault);
}

void CloudMock::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void CloudMock::add_route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> CloudMock::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void CloudMock::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void unset_proxies() {
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);
}

void trust(const CloudMock& mock) {
  const auto path =
      std::filesystem::temp_directory_path() / ("velko-core-mock-ca-" + std::to_string(getpid()) + ".pem");
  std::ofstream(path) << mock.ca().cert_pem();
  const auto added = auth::set_trust_roots(path.string());
  std::filesystem::remove(path);
  if (!added) throw std::runtime_error(added.error().to_string());
}

}  // namespace velko::core::test_support
