#include "zmq_baseline.hpp"

#include "arrivals.hpp"
#include "plain_tcp.hpp"
#include "require.hpp"

#include <zmq.h>

#include <chrono>
#include <string>
#include <cstdint>
#include <thread>
#include <vector>

namespace qurel::bench {

ZmqContext::ZmqContext() : ctx_(zmq_ctx_new()) { require(ctx_ != nullptr, "a ZeroMQ context"); }

ZmqContext::~ZmqContext() { (void)zmq_ctx_term(ctx_); }

void ZmqContext::shutdown() { (void)zmq_ctx_shutdown(ctx_); }

void* zmq_open(void* ctx, int type, ZmqMarks marks) {
  void* socket = zmq_socket(ctx, type);
  require(socket != nullptr, "a ZeroMQ socket");
  const int zero = 0;
  require(zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero) == 0, "ZeroMQ linger");
  if (marks == ZmqMarks::Off) {
    require(zmq_setsockopt(socket, ZMQ_SNDHWM, &zero, sizeof zero) == 0, "ZeroMQ send high-water mark");
    require(zmq_setsockopt(socket, ZMQ_RCVHWM, &zero, sizeof zero) == 0, "ZeroMQ receive high-water mark");
  }
  return socket;
}

std::string zmq_bind_loopback(void* socket) {
  require(zmq_bind(socket, "tcp://127.0.0.1:*") == 0, "ZeroMQ bind");
  char endpoint[256];
  std::size_t len = sizeof endpoint;
  require(zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &len) == 0, "ZeroMQ bound endpoint");
  return endpoint;
}

void zmq_connect_to(void* socket, const std::string& endpoint) {
  require(zmq_connect(socket, endpoint.c_str()) == 0, "ZeroMQ connect");
}

bool zmq_send_all(void* socket, const std::vector<std::uint8_t>& payload) {
  return zmq_send(socket, payload.data(), payload.size(), 0) == static_cast<int>(payload.size());
}

namespace {

// Binds `bound` to an ephemeral loopback port and connects `connecting` to it.
void zmq_join(void* bound, void* connecting) { zmq_connect_to(connecting, zmq_bind_loopback(bound)); }

}  // namespace

// The same bursts published on a PUB socket to one SUB socket over TCP loopback, counted by a
// thread. The high-water marks are off so that PUB never drops: every message counts, as on
// the other rows.
void zmq_throughput(benchmark::State& state, std::size_t size) {
  ZmqContext ctx;
  void* pub = zmq_open(ctx.get(), ZMQ_PUB, ZmqMarks::Off);
  void* sub = zmq_open(ctx.get(), ZMQ_SUB, ZmqMarks::Off);
  require(zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0) == 0, "ZeroMQ subscribe");
  zmq_join(pub, sub);
  // Empty messages are probes, counted apart.
  Arrivals arrived;
  Arrivals probes;
  std::thread reader([&] {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (zmq_msg_recv(&msg, sub, 0) >= 0) {
      if (zmq_msg_size(&msg) == 0) {
        probes.add();
      } else {
        arrived.add();
      }
    }
    zmq_msg_close(&msg);
    zmq_close(sub);
  });
  // A subscription takes effect some time after the connection: probe until one arrives.
  probes.expect(1);
  do {
    require(zmq_send(pub, nullptr, 0, 0) == 0, "ZeroMQ probe");
  } while (!probes.wait(std::chrono::milliseconds(10)));
  const std::vector<std::uint8_t> payload(size, 0x5A);
  std::uint32_t expected = 0;
  const std::uint32_t burst = burst_of(size);
  for (auto _ : state) {
    expected += burst;
    arrived.expect(expected);
    for (std::uint32_t i = 0; i < burst; ++i) require(zmq_send_all(pub, payload), "ZeroMQ send");
    if (!arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  zmq_close(pub);
  ctx.shutdown();
  reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * burst * static_cast<std::int64_t>(size));
}

// ZeroMQ REQ/REP: the benchmark's thread sends a request and waits for the reply, which a
// thread echoes from a REP socket.
void zmq_round_trip(benchmark::State& state, std::size_t size) {
  ZmqContext ctx;
  void* rep = zmq_open(ctx.get(), ZMQ_REP, ZmqMarks::Off);
  void* req = zmq_open(ctx.get(), ZMQ_REQ, ZmqMarks::Off);
  zmq_join(rep, req);
  std::thread echo([&] {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (zmq_msg_recv(&msg, rep, 0) >= 0) {
      if (zmq_msg_send(&msg, rep, 0) < 0) break;
    }
    zmq_msg_close(&msg);
    zmq_close(rep);
  });
  const std::vector<std::uint8_t> payload(size, 0x5A);
  zmq_msg_t reply;
  zmq_msg_init(&reply);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    require(zmq_send_all(req, payload), "ZeroMQ send");
    if (zmq_msg_recv(&reply, req, 0) != static_cast<int>(size)) {
      state.SkipWithError("the ZeroMQ reply did not arrive whole");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  zmq_msg_close(&reply);
  zmq_close(req);
  ctx.shutdown();
  echo.join();
  report_round_trips(state, micros);
}

}  // namespace qurel::bench
