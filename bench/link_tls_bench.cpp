// TLS links against OpenSSL's own blocking TLS 1.3 over a loopback TCP pair (a writer and a
// reader thread) of the same shapes: 64 KiB messages in lock-step and streamed. Also the
// handshakes per second of many clients connecting at once to one listener. Certificates come
// from the test certificate authority.
#include "support/link_pair.hpp"
#include "support/stream_shapes.hpp"

#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <boost/asio/use_future.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;

const test_pki::TestCa& ca() {
  static const test_pki::TestCa root = test_pki::TestCa::root();
  return root;
}

const test_pki::IssuedCert& server_cert() {
  static const test_pki::IssuedCert cert = ca().server();
  return cert;
}

// ---------------------------------------------------------------------------------------------
// The anchor: OpenSSL used directly, blocking.

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

SslCtxPtr server_context() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  BIO* chain = BIO_new_mem_buf(server_cert().chain_pem.data(), static_cast<int>(server_cert().chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  check(leaf != nullptr && SSL_CTX_use_certificate(ctx.get(), leaf) == 1, "server certificate");
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);
  }
  ERR_clear_error();
  BIO_free(chain);
  BIO* key_bio = BIO_new_mem_buf(server_cert().key_pem.data(), static_cast<int>(server_cert().key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  check(key != nullptr && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1, "server key");
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  return ctx;
}

SslCtxPtr client_context() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  BIO* bio = BIO_new_mem_buf(ca().cert_pem().data(), static_cast<int>(ca().cert_pem().size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  check(root != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root) == 1, "root");
  X509_free(root);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

class SslStream final : public PlainStream {
 public:
  SslStream(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)), fd_(fd) { SSL_set_fd(ssl_, fd_); }
  ~SslStream() override {
    SSL_free(ssl_);
    ::close(fd_);
  }
  SslStream(const SslStream&) = delete;
  SslStream& operator=(const SslStream&) = delete;
  SSL* ssl() { return ssl_; }
  long send(const std::uint8_t* data, std::size_t size) override {
    return SSL_write(ssl_, data, static_cast<int>(size));
  }
  long recv(std::uint8_t* data, std::size_t size) override { return SSL_read(ssl_, data, static_cast<int>(size)); }
  // As the link ends a stream: the TCP end, without close_notify.
  void finish() override { ::shutdown(fd_, SHUT_WR); }

 private:
  SSL* ssl_;
  int fd_;
};

void plain_tls(benchmark::State& state, Shape shape) {
  const SslCtxPtr server = server_context();
  const SslCtxPtr client = client_context();
  const FdPair fds = tcp_pair();
  SslStream writer(client.get(), fds.writer);
  SslStream reader(server.get(), fds.reader);
  std::thread accepting([&] { check(SSL_accept(reader.ssl()) == 1, "SSL_accept"); });
  const int connected = SSL_connect(writer.ssl());
  accepting.join();
  check(connected == 1, "SSL_connect");
  run_plain(state, shape, writer, reader);
}

// The project: a listener of the TLS link manager and a link dialled to it.
std::string listen_endpoint() {
  return "tls/127.0.0.1:0#listen_private_key_raw=" + server_cert().key_pem +
         ";listen_certificate_raw=" + server_cert().chain_pem;
}

const bool registered = [] {
  add_shaped("TLS link / OpenSSL TLS 1.3", "tls/link",
             links_of<links::LinkManagerUnicastTls>(listen_endpoint, "root_ca_certificate_raw=" + ca().cert_pem()),
             "tls/openssl", plain_tls);
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Handshakes: state.range(0) clients connect at once; one iteration is all of them linked on
// both sides.

// One client link; true once it is up (the link itself is dropped).
asio::awaitable<bool> connect(links::LinkManagerUnicastTls& manager, const protocol::EndPoint& dial) {
  const QResult<links::LinkUnicast> link = co_await manager.new_link(dial);
  co_return link.has_value();
}

void BM_TlsHandshakes(benchmark::State& state) {
  auto [sender, receiver] = links::make_new_link_channel();
  auto manager = std::make_shared<links::LinkManagerUnicastTls>(std::move(sender));
  using runtime::QRuntime;
  const protocol::Locator listened =
      runtime::block_in_place(QRuntime::App, manager->new_listener(protocol::EndPoint::from_str(listen_endpoint()).value()))
          .value();
  const protocol::EndPoint dial =
      protocol::EndPoint::from_str(std::string(listened.as_str()) + "#root_ca_certificate_raw=" + ca().cert_pem())
          .value();
  const auto clients = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> links;
    for (std::size_t i = 0; i < clients; ++i) {
      links.push_back(asio::co_spawn(runtime::executor(QRuntime::App), connect(*manager, dial), asio::use_future));
    }
    for (auto& link : links) {
      if (!link.get()) state.SkipWithError("handshake failed");
    }
    for (std::size_t i = 0; i < clients; ++i) {
      (void)runtime::block_in_place(QRuntime::App, receiver.recv());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (void)runtime::block_in_place(QRuntime::App, manager->del_listener(listened.to_endpoint()));
}
BENCHMARK(BM_TlsHandshakes)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
