// The cloud client's token exchange against the local HTTPS mock of the cloud API, per
// iteration one exchange_api_key_for_token (a fresh client, a TCP connection, a verified TLS
// handshake, the request, the answer read whole and decoded). The anchor does the same round
// trip bare, on the benchmark thread: a fresh TCP connection, a fresh OpenSSL context loading
// the same trust roots (the system bundle and the mock's authority), a verified handshake,
// the request bytes the client sends, the whole answer read.
#include <velko/core/auth.hpp>
#include <velko/core/test_support/cloud_mock.hpp>

#include <qurel/runtime/runtime.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace auth = velko::core::auth;
using velko::core::test_support::CloudMock;

// The bundle libcurl loads on Debian.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

CloudMock& mock() {
  static CloudMock* m = [] {
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);
    auto* made = new CloudMock();
    const auto path = std::filesystem::temp_directory_path() / ("bench-cloud-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(path) << made->ca().cert_pem();
    if (!auth::set_trust_roots(path.string())) throw std::runtime_error("trust roots");
    std::filesystem::remove(path);
    return made;
  }();
  return *m;
}

void client_exchange(benchmark::State& state) {
  CloudMock& m = mock();
  for (auto _ : state) {
    auto token = qurel::runtime::block_in_place(
        qurel::runtime::QRuntime::App,
        auth::exchange_api_key_for_token(auth::ApiBase(m.base_url()), auth::ApiKey(m.options().api_key)));
    if (!token) state.SkipWithError(token.error().to_string().c_str());
  }
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One bare exchange: returns the answer's body.
std::string bare_round_trip(const CloudMock& m, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  check(SSL_CTX_load_verify_file(ctx.get(), kSystemBundle) == 1, "system bundle");
  BIO* bio = BIO_new_mem_buf(m.ca().cert_pem().data(), static_cast<int>(m.ca().cert_pem().size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  check(root != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root) == 1, "mock CA");
  X509_free(root);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const char* alpn = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn), 9);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  check(SSL_connect(ssl.get()) == 1, "handshake");
  check(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size()),
        "write");
  // The head, then as many body bytes as it announces.
  std::string answer;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (head_end == std::string::npos || answer.size() < head_end + 4 + length) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    check(n > 0, "read");
    answer.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = answer.find("\r\n\r\n")) != std::string::npos) {
      const auto at = answer.find("Content-Length: ");
      check(at != std::string::npos && at < head_end, "content length");
      length = std::stoul(answer.substr(at + 16));
    }
  }
  SSL_shutdown(ssl.get());
  close(fd);
  return answer.substr(head_end + 4);
}

void bare_exchange(benchmark::State& state) {
  CloudMock& m = mock();
  const std::string id(auth::kClientIdentification);
  // The bytes libcurl sends for the exchange.
  const std::string request = "POST /api/keys/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m.port()) +
                              "\r\nUser-Agent: " + id + "\r\nAccept: */*\r\nx-velko-native-client: " + id +
                              "\r\nX-API-Key: " + m.options().api_key + "\r\nContent-Length: 0\r\n\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_round_trip(m, request));
  }
}

const bool registered = [] {
  using namespace qurel::bench;
  add("cloud/exchange_api_key_for_token", client_exchange);
  add("cloud/bare TLS round trip", bare_exchange);
  compare("token exchange / bare TLS round trip", "cloud/exchange_api_key_for_token", "cloud/bare TLS round trip",
          Compare::Cost);
  return true;
}();

}  // namespace
