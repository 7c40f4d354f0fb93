// ZeroMQ over TCP loopback, the brokerless library a user would pick instead, as an anchor:
//  - for the benchmarks that run their far end in the same process: the same bursts as
//    plain_throughput (plain_tcp.hpp) published on a PUB socket to one SUB socket and counted
//    by a thread (high-water marks off, so that PUB never drops), and one REQ/REP round trip per
//    iteration echoed by a thread (counters p50_us, p99_us);
//  - the pieces, for the programs that run one side each (sockets are ZeroMQ's void*; their
//    types and options come from zmq.h in the caller's source).
// Built only where pkg-config finds libzmq (QUREL_BENCH_ZMQ is then defined for the programs
// that link it); zmq.h stays out of this header. Failures throw std::runtime_error.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qurel::bench {

// A context; its destructor terminates it (every socket closed first).
class ZmqContext {
 public:
  ZmqContext();
  ~ZmqContext();
  ZmqContext(const ZmqContext&) = delete;
  ZmqContext& operator=(const ZmqContext&) = delete;
  void* get() const { return ctx_; }
  // Blocked calls on its sockets return ETERM from now on.
  void shutdown();

 private:
  void* ctx_;
};

// The high-water marks of a socket: ZeroMQ's defaults, or off (unbounded queues).
enum class ZmqMarks { Default, Off };

// A socket of `type` that does not linger at close.
void* zmq_open(void* ctx, int type, ZmqMarks marks);
// Binds to an ephemeral port of 127.0.0.1; the endpoint bound.
std::string zmq_bind_loopback(void* socket);
void zmq_connect_to(void* socket, const std::string& endpoint);
// False when the message was not queued whole.
bool zmq_send_all(void* socket, const std::vector<std::uint8_t>& payload);

void zmq_throughput(benchmark::State& state, std::size_t size);
void zmq_round_trip(benchmark::State& state, std::size_t size);

}  // namespace qurel::bench
