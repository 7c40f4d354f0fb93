// Loopback TLS links: throughput of one link with 64 KiB batches (write_all on one end,
// read_exact on the other), and handshakes per second with many clients connecting at once
// to one listener. Certificates come from the test certificate authority.
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "block_on.hpp"

namespace {

using namespace qurel;

using bench::block_on;

struct Fixture {
  Fixture() : guard(context.get_executor()), ca(test_pki::TestCa::root()) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
    const test_pki::IssuedCert cert = ca.server();
    auto [s, r] = links::make_new_link_channel();
    receiver.emplace(std::move(r));
    manager = std::make_unique<links::LinkManagerUnicastTls>(s);
    const std::string listen =
        "tls/127.0.0.1:0#listen_private_key_raw=" + cert.key_pem + ";listen_certificate_raw=" + cert.chain_pem;
    listened = block_on(context, manager->new_listener(protocol::EndPoint::from_str(listen).value())).value();
    dial = protocol::EndPoint::from_str(std::string(listened->as_str()) + "#root_ca_certificate_raw=" + ca.cert_pem())
               .value();
  }
  ~Fixture() {
    (void)block_on(context, manager->del_listener(listened->to_endpoint()));
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  test_pki::TestCa ca;
  std::optional<links::NewLinkReceiver> receiver;
  std::unique_ptr<links::LinkManagerUnicastTls> manager;
  std::optional<protocol::Locator> listened;
  std::optional<protocol::EndPoint> dial;
};

void BM_TlsLinkThroughput64KiB(benchmark::State& state) {
  Fixture f;
  const links::LinkUnicast writer = block_on(f.context, f.manager->new_link(*f.dial)).value();
  const links::LinkUnicast reader = block_on(f.context, f.receiver->recv()).value();
  std::vector<std::uint8_t> out(64 * 1024, 0x5a);
  std::vector<std::uint8_t> in(out.size());
  for (auto _ : state) {
    auto read = asio::co_spawn(f.context, reader->read_exact(in, 0), asio::use_future);
    const QResult<void> written = block_on(f.context, writer->write_all(out, 0));
    if (!written || !read.get()) {
      state.SkipWithError("link failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_TlsLinkThroughput64KiB)->UseRealTime();

// One client link; true once it is up (the link itself is dropped).
asio::awaitable<bool> connect(Fixture& f) {
  const QResult<links::LinkUnicast> link = co_await f.manager->new_link(*f.dial);
  co_return link.has_value();
}

// state.range(0) clients connect at once; one iteration is all of them linked on both sides.
void BM_TlsHandshakes(benchmark::State& state) {
  Fixture f;
  const auto clients = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> links;
    for (std::size_t i = 0; i < clients; ++i) {
      links.push_back(asio::co_spawn(asio::make_strand(f.context), connect(f), asio::use_future));
    }
    for (auto& link : links) {
      if (!link.get()) state.SkipWithError("handshake failed");
    }
    for (std::size_t i = 0; i < clients; ++i) {
      (void)block_on(f.context, f.receiver->recv());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TlsHandshakes)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
