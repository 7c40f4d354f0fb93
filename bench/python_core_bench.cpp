// The Python binding's cost over the core session it wraps, in one run, across the same relay:
// the program makes its authority and the relay's certificate, trusts the authority through
// SSL_CERT_FILE (its children inherit it), starts velko-relay-standin and velko-cloud-mock as
// the Python tests' fixture does, connects C++ core sessions, and runs bench/python/child.py,
// which opens its CoreSession and runs one batch of 1000 per command line. Rows:
//  - CorePublisher.put of 64 B against velko::core::Publisher::put, a plain call (Cost);
//  - samples received through CoreSubscriber.recv against velko::core::Subscriber::recv through
//    velko::rt::Runtime::block_on on a 2-worker runtime, the samples put by a C++ core session
//    in both (Cost);
//  - samples/s through subscribe_callback against a C++ callback subscription counting them
//    (Rate).
#include <velko/core/session.hpp>
#include <velko/core/test_support/files.hpp>

#include <velko/rt/runtime.hpp>

#include <qurel/test_pki/test_ca.hpp>
#include <qurel/test_support/child_process.hpp>

#include "support/ratio.hpp"
#include "support/require.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace core = velko::core;
using qurel::bench::require;
using qurel::test_support::ChildProcess;

constexpr int kBatch = 1000;
constexpr const char* kApiKey = "bench-api-key";

struct Fabric {
  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> relay;
  std::unique_ptr<ChildProcess> mock;
  std::unique_ptr<ChildProcess> child;
  std::string api_url;
  std::string tls;
  std::unique_ptr<velko::rt::Runtime> runtime;
  std::optional<core::Session> sender;
  std::optional<core::Session> receiver;
};

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

core::Session connect(Fabric& f) {
  core::ConnectOptions options{.open = core::QurelOpenOptions::client(),
                               .base = core::auth::ApiBase(f.api_url),
                               .router_endpoint = f.tls,
                               .mtls = true,
                               .protocol = core::Protocol::Tcp,
                               .credentials = core::auth::ApiKey(kApiKey)};
  auto connected = f.runtime->spawn(core::session::connect(std::move(options))).wait();
  require(connected && connected->has_value(), "connect");
  return std::move((*connected)->session);
}

Fabric& fabric() {
  static Fabric* made = [] {
    auto* f = new Fabric();  // kept until the program exits, as the children are
    f->dir = std::filesystem::temp_directory_path() / ("bench-python-core-" + std::to_string(getpid()));
    std::filesystem::create_directories(f->dir);
    const auto ca = qurel::test_pki::TestCa::root("Bench Python CA");
    const auto server = ca.server();
    write(f->dir / "ca.pem", ca.cert_pem());
    write(f->dir / "ca.key", ca.key_pem());
    write(f->dir / "server.pem", server.chain_pem);
    write(f->dir / "server.key", server.key_pem);
    setenv("SSL_CERT_FILE", (f->dir / "ca.pem").c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);

    f->relay = std::make_unique<ChildProcess>(
        VELKO_RELAY_STANDIN, std::vector<std::string>{"--cert", (f->dir / "server.pem").string(), "--key",
                                                      (f->dir / "server.key").string(), "--client-ca",
                                                      (f->dir / "ca.pem").string()});
    const auto ready = f->relay->read_line();
    require(ready && ready->starts_with("ready "), "relay ready");
    std::istringstream words(ready->substr(6));
    std::string quic;
    words >> f->tls >> quic;

    const auto port_file = f->dir / "mock.port";
    f->mock = std::make_unique<ChildProcess>(
        VELKO_CLOUD_MOCK,
        std::vector<std::string>{"--port-file", port_file.string(), "--api-key", kApiKey, "--ca-cert",
                                 (f->dir / "ca.pem").string(), "--ca-key", (f->dir / "ca.key").string(),
                                 "--tls-endpoint", f->tls, "--quic-endpoint", quic});
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto port = velko::core::test_support::read_file(port_file.string());
    require(port.has_value(), "mock port");
    f->api_url = "https://127.0.0.1:" + port->substr(0, port->find('\n'));

    auto runtime = velko::rt::Runtime::multi_thread("bench-core", 2);
    require(runtime.has_value(), "runtime");
    f->runtime = std::move(*runtime);
    f->sender = connect(*f);
    f->receiver = connect(*f);

    f->child = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{VELKO_BENCH_CHILD, f->api_url, kApiKey, f->tls}, std::string(),
        std::vector<std::string>{"PYTHONPATH=" VELKO_PYTHON_DIR, "PYTHONDONTWRITEBYTECODE=1"});
    const auto child_ready = f->child->read_line(std::chrono::seconds(60));
    require(child_ready == "ready", "python child ready");
    return f;
  }();
  return *made;
}

void expect_done(Fabric& f) {
  const auto line = f.child->read_line(std::chrono::seconds(60));
  if (line != "done") throw std::runtime_error("python child answered \"" + line.value_or("(nothing)") + "\"");
}

void child_batch(Fabric& f, const std::string& command) {
  require(f.child->write_line(command + " " + std::to_string(kBatch)), "child command");
  expect_done(f);
}

core::Publisher publisher(const core::Session& session, const std::string& key) {
  auto made = session.publisher(key, core::PublisherOptions{.reliable = true,
                                                           .congestion_control =
                                                               qurel::protocol::CongestionControl::Block});
  require(made.has_value(), "publisher");
  return std::move(*made);
}

// A subscription just declared is live at the relay only once a put reaches it: puts one at a
// time until `arrived` says one did, then lets those still on their way land and `drain` them.
template <class Arrived, class Drain>
void until_live(const core::Publisher& pub, Arrived arrived, Drain drain) {
  const std::vector<std::uint8_t> payload(64);
  do {
    require(pub.put(qurel::QBytes(std::span(payload))).has_value(), "put");
  } while (!arrived());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain();
}

// The same for a subscription of the Python child ("live recv", "live cb"), then its "drain".
void until_child_live(Fabric& f, const core::Publisher& pub, const std::string& which) {
  require(f.child->write_line("live " + which), "child command");
  until_live(
      pub, [&] { return f.child->read_line(std::chrono::milliseconds(50)) == "live"; },
      [&] {
        require(f.child->write_line("drain 0"), "child command");
        expect_done(f);
      });
}

// A batch of 64 B payloads, each starting with `id` (big-endian), so that a counter can tell
// the batch's samples from late ones of another.
void put_batch(const core::Publisher& pub, std::uint64_t id = 0) {
  std::vector<std::uint8_t> payload(64);
  for (int b = 0; b < 8; ++b) payload[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(id >> (56 - 8 * b));
  for (int i = 0; i < kBatch; ++i) require(pub.put(qurel::QBytes(std::span(payload))).has_value(), "put");
}

void python_put(benchmark::State& state) {
  Fabric& f = fabric();
  for (auto _ : state) child_batch(f, "put");
}

void core_put(benchmark::State& state) {
  Fabric& f = fabric();
  // The options the binding gives a publisher made with its defaults.
  auto pub = f.sender->publisher("bench/py/put", core::PublisherOptions{});
  require(pub.has_value(), "publisher");
  const std::vector<std::uint8_t> payload(64);
  for (auto _ : state) require(pub->put(qurel::QBytes(std::span(payload))).has_value(), "put");
}

void python_recv(benchmark::State& state) {
  Fabric& f = fabric();
  const auto pub = publisher(*f.sender, "bench/py/recv");
  until_child_live(f, pub, "recv");
  for (auto _ : state) {
    require(f.child->write_line("recv " + std::to_string(kBatch)), "child command");
    put_batch(pub);
    expect_done(f);
  }
}

void core_recv(benchmark::State& state) {
  Fabric& f = fabric();
  const auto pub = publisher(*f.sender, "bench/core/recv");
  auto sub = f.receiver->subscribe("bench/core/recv");
  require(sub.has_value(), "subscriber");
  until_live(
      pub,
      [&] {
        const auto got = f.runtime->block_on(sub->recv_for(std::chrono::milliseconds(50)));
        return got.has_value();
      },
      [&] {
        while (true) {
          auto queued = sub->try_recv();
          if (!queued || !queued->has_value()) break;
        }
      });
  for (auto _ : state) {
    std::thread sending([&] { put_batch(pub); });
    for (int i = 0; i < kBatch; ++i) require(f.runtime->block_on(sub->recv()).has_value(), "recv");
    sending.join();
  }
}

void python_callback(benchmark::State& state) {
  Fabric& f = fabric();
  const auto pub = publisher(*f.sender, "bench/py/cb");
  until_child_live(f, pub, "cb");
  static std::uint64_t batch = 0;
  for (auto _ : state) {
    ++batch;
    require(f.child->write_line("cb " + std::to_string(kBatch) + " " + std::to_string(batch)), "child command");
    require(f.child->read_line(std::chrono::seconds(60)) == "go", "child armed");
    put_batch(pub, batch);
    expect_done(f);
  }
}

void core_callback(benchmark::State& state) {
  Fabric& f = fabric();
  const auto pub = publisher(*f.sender, "bench/core/cb");
  std::mutex mutex;
  std::condition_variable counted;
  long count = 0;
  auto sub = f.receiver->subscribe_with("bench/core/cb", [&](core::Sample) {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    counted.notify_one();
  });
  require(sub.has_value(), "callback subscriber");
  until_live(
      pub,
      [&] {
        std::unique_lock lock(mutex);
        return counted.wait_for(lock, std::chrono::milliseconds(50), [&] { return count > 0; });
      },
      [] {});
  for (auto _ : state) {
    long target = 0;
    {
      std::lock_guard lock(mutex);
      target = count + kBatch;
    }
    put_batch(pub);
    std::unique_lock lock(mutex);
    counted.wait(lock, [&] { return count >= target; });
  }
  require(sub->undeclare().has_value(), "undeclare");
}

const bool registered = [] {
  using namespace qurel::bench;
  add("python/CorePublisher.put 64 B x1000", python_put);
  add("core/Publisher::put 64 B", core_put);
  add("python/CoreSubscriber.recv x1000", python_recv);
  add("core/Subscriber::recv x1000", core_recv);
  add("python/subscribe_callback x1000", python_callback);
  add("core/subscribe_with x1000", core_callback);
  compare("CorePublisher.put / core Publisher::put (64 B)", "python/CorePublisher.put 64 B x1000",
          "core/Publisher::put 64 B", Compare::Cost, kBatch);
  compare("CoreSubscriber.recv / core Subscriber::recv", "python/CoreSubscriber.recv x1000",
          "core/Subscriber::recv x1000", Compare::Cost, kBatch, kBatch);
  compare("subscribe_callback / core subscribe_with (samples/s)", "python/subscribe_callback x1000",
          "core/subscribe_with x1000", Compare::Rate, kBatch, kBatch);
  return true;
}();

}  // namespace
