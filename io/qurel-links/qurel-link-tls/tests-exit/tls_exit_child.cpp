// A program for the TLS tests: starts a runtime pool before anything touches OpenSSL, then
// runs a TLS listener, one handshake and an exchange over the link, and exits normally. Under
// the sanitizers the exit-time leak check then reports whatever per-thread OpenSSL state the
// pool's threads left behind. Prints the first failure and exits with 1; 0 when all went well.
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using links::LinkUnicast;
using protocol::EndPoint;

// The reason of the first failure; empty when the exchange went through.
asio::awaitable<std::string> listen_connect_exchange() {
  const test_pki::TestCa ca = test_pki::TestCa::root();
  const test_pki::IssuedCert server = ca.server("exit-test");
  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicastTls manager(std::move(sender));
  QResult<EndPoint> listen_at = EndPoint::from_str("tls/127.0.0.1:0#listen_private_key_raw=" + server.key_pem +
                                                   ";listen_certificate_raw=" + server.chain_pem);
  if (!listen_at) co_return "listen endpoint: " + listen_at.error().message();
  QResult<protocol::Locator> locator = co_await manager.new_listener(*listen_at);
  if (!locator) co_return "listen: " + locator.error().message();
  QResult<EndPoint> dial = EndPoint::from_str(std::string(locator->as_str()) + "#root_ca_certificate_raw=" + ca.cert_pem());
  if (!dial) co_return "dial endpoint: " + dial.error().message();
  QResult<LinkUnicast> link = co_await manager.new_link(*dial);
  if (!link) co_return "connect: " + link.error().message();
  std::optional<LinkUnicast> accepted = co_await receiver.recv();
  if (!accepted) co_return "no accepted link";
  const std::vector<std::uint8_t> sent{1, 2, 3};
  if (QResult<void> written = co_await (*link)->write_all(sent, 0); !written) {
    co_return "write: " + written.error().message();
  }
  std::vector<std::uint8_t> got(sent.size());
  if (QResult<void> read = co_await (*accepted)->read_exact(got, 0); !read) co_return "read: " + read.error().message();
  if (got != sent) co_return "the bytes read differ from those written";
  (void)co_await (*link)->close();
  if (QResult<void> deleted = co_await manager.del_listener(locator->to_endpoint()); !deleted) {
    co_return "delete listener: " + deleted.error().message();
  }
  co_return "";
}

asio::awaitable<void> nothing() { co_return; }

}  // namespace

int main() {
  // The pools' threads exist before OpenSSL is first used, so OpenSSL's own exit hook is
  // registered after the pools' one.
  runtime::block_in_place(runtime::QRuntime::Acc, nothing());
  const std::string failure = runtime::block_in_place(runtime::QRuntime::App, listen_connect_exchange());
  if (!failure.empty()) {
    std::fprintf(stderr, "TLS exchange failed: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}
