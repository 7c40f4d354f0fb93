// Loopback QUIC engine: throughput of 64 KiB stream writes on one slot and on all eight, with
// and without packet protection; 1,200-byte datagrams sent and read one at a time; and
// handshakes per second, one client at a time and 32 at once. Built together with the TLS
// link benchmarks, the baseline of the same run: one 64 KiB write read whole per iteration is
// the TLS link's lock-step shape, and the ratios compare the two.
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/links/quic_common/quic_endpoint.hpp>
#include <qurel/links/quic_common/quic_streams.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include "support/ratio.hpp"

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
using namespace qurel::links::quic;

using bench::block_on;

protocol::Parameters params(std::string text) { return protocol::Parameters::owned(std::move(text)); }

struct QuicFixture {
  explicit QuicFixture(bool secure = true) : guard(context.get_executor()), ca(test_pki::TestCa::root()) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
    const test_pki::IssuedCert cert = ca.server();
    settings.max_bidi_streams = 1;
    settings.max_uni_streams = 7;
    const std::string keys = secure ? "listen_private_key_raw=" + cert.key_pem + ";listen_certificate_raw=" + cert.chain_pem : "";
    TlsServerConfig server_tls = block_on(context, TlsServerConfig::create(params(keys), secure)).value();
    client_tls = block_on(context, TlsClientConfig::create(params("root_ca_certificate_raw=" + ca.cert_pem()), secure))
                     .value();
    server.emplace(QuicEndpoint::bind(address(), ServerRole{server_tls, {"qurel-ms", "hq-29"}, settings}).value());
  }
  ~QuicFixture() {
    server.reset();
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }

  static links::SocketAddr address() { return links::SocketAddr{asio::ip::make_address("127.0.0.1"), 0}; }

  asio::awaitable<QResult<QuicConn>> connect(std::vector<std::string> alpn) {
    QuicEndpoint client = QuicEndpoint::bind(address()).value();
    co_return co_await client.connect(server->local_addr(), "localhost", client_tls, std::move(alpn), settings);
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  test_pki::TestCa ca;
  EngineSettings settings;
  TlsClientConfig client_tls;
  std::optional<QuicEndpoint> server;
};

// `slots`: slots written per iteration (1 or 8), one 64 KiB write each.
void stream_throughput_64kib(benchmark::State& state, std::uint8_t slots, bool secure) {
  QuicFixture f(secure);
  QuicStreams writer = block_on(f.context, QuicStreams::open(block_on(f.context, f.connect({"qurel-ms"})).value())).value();
  std::vector<std::uint8_t> out(64 * 1024, 0x5a);
  (void)block_on(f.context, writer.write_all(std::span(out).first(1), 0));
  QuicConn accepted = block_on(f.context, f.server->accept()).value();
  QuicStreams reader = block_on(f.context, QuicStreams::accept(accepted)).value();
  std::vector<std::uint8_t> in(out.size());
  (void)block_on(f.context, reader.read_exact(std::span(in).first(1), 0));
  for (auto _ : state) {
    for (std::uint8_t slot = 0; slot < slots; ++slot) {
      auto read = asio::co_spawn(f.context, reader.read_exact(in, slot), asio::use_future);
      const QResult<void> written = block_on(f.context, writer.write_all(out, slot));
      if (!written || !read.get()) {
        state.SkipWithError("stream failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * slots * static_cast<std::int64_t>(out.size()));
}
const bool streams_registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const bool secure : {true, false}) {
    const std::string kind = secure ? "protected" : "unprotected";
    const std::string one = "quic/engine/64KiB/1 slot/" + kind;
    add(one, [secure](benchmark::State& state) { stream_throughput_64kib(state, 1, secure); });
    add("quic/engine/64KiB/8 slots/" + kind,
        [secure](benchmark::State& state) { stream_throughput_64kib(state, 8, secure); });
    compare("QUIC engine 64 KiB, " + kind + " / TLS link", one, "tls/link/lock-step", Compare::Rate);
  }
  return true;
}();

// One 1,200-byte datagram sent and read per iteration.
void BM_QuicDatagrams1200(benchmark::State& state) {
  QuicFixture f;
  EngineSettings fixed = f.settings;
  fixed.max_tx_udp_payload_size = 1452;
  fixed.fixed_packet_size = true;
  f.settings = fixed;
  QuicConnection sender = QuicConnection::create(block_on(f.context, f.connect({"hq-29"})).value());
  QuicConnection receiver = QuicConnection::create(block_on(f.context, f.server->accept()).value());
  std::vector<std::uint8_t> out(1200, 0x5a);
  std::vector<std::uint8_t> in(2000);
  for (auto _ : state) {
    auto read = asio::co_spawn(f.context, receiver.read_datagram(in), asio::use_future);
    if (!sender.send_datagram(out) || !read.get()) {
      state.SkipWithError("datagram failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_QuicDatagrams1200)->UseRealTime();

// The client's connection, kept until the server accepted it: a connection closed while
// queued is never handed out.
asio::awaitable<std::optional<QuicConn>> handshake(QuicFixture& f) {
  std::vector<std::string> alpn{"qurel-ms"};
  QResult<QuicConn> conn = co_await f.connect(std::move(alpn));
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

// state.range(0) clients connect at once; one iteration is all of them accepted.
void BM_QuicHandshakes(benchmark::State& state) {
  QuicFixture f;
  const auto clients = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<std::optional<QuicConn>>> done;
    for (std::size_t i = 0; i < clients; ++i) {
      done.push_back(asio::co_spawn(asio::make_strand(f.context), handshake(f), asio::use_future));
    }
    std::vector<QuicConn> connected;
    for (auto& d : done) {
      std::optional<QuicConn> conn = d.get();
      if (!conn) {
        state.SkipWithError("handshake failed");
        return;
      }
      connected.push_back(std::move(*conn));
    }
    for (std::size_t i = 0; i < clients; ++i) (void)block_on(f.context, f.server->accept());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QuicHandshakes)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
