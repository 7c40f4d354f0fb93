// Plain TCP, the anchor a user could always write by hand: what the benchmarks that read their
// figures against it share, in one process (plain_throughput, plain_round_trip: the far end a
// thread) or across processes (the pieces: the packed writer, the packed reader, the echo).
//  - Throughput: messages length-prefixed (4 bytes, little-endian) and packed into 64 KiB
//    writes; the reader counts each whole message.
//  - Round trip: one framed message in flight over a no-delay connection, echoed whole.
// Its figures take one of two values from run to run, by where the kernel puts its two
// threads: on one CPU the 64 KiB round trip's p50 was 41.9 us, the 8 B one's 17.6 us, and a
// 64 KiB burst took 1.33 ms; on two CPUs 70.1 us, 26.9 us and 1.96 ms (bench-transport-e2e
// pinned with taskset on this 8-core machine). A path through the transports, with a receive
// worker on each side, always runs on several CPUs: read its ratio with the anchor's value in
// mind.
// Failures of a socket call throw std::runtime_error.
// Thread safety: one thread per object; functions touch only what they are given.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qurel::bench {

// Messages per iteration of the in-process throughput runs: about as many bytes per burst at
// every size.
std::uint32_t burst_of(std::size_t size);

void write_all(int fd, const std::uint8_t* data, std::size_t size);
// False when the stream ended (or failed) first.
bool read_exact(int fd, std::uint8_t* data, std::size_t size);

// Length-prefixed messages packed into 64 KiB writes.
class PackedWriter {
 public:
  explicit PackedWriter(int fd) : fd_(fd), buffer_(64 * 1024) {}
  void add(std::span<const std::uint8_t> payload);
  void flush();

 private:
  void put(const std::uint8_t* data, std::size_t size);

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// Reads length-prefixed messages until the end of the stream. After each read it calls
// `whole(n, last_first_byte)` with the count of messages completed by that read (when any) and
// the first payload byte of the last of them (0 for an empty one): a reader that looks at no
// payload byte, as the anchor a subscriber's callback would be.
void read_packed(int fd, const std::function<void(std::uint32_t, std::uint8_t)>& whole);

// An epoll set (level-triggered) that reports `fd` readable. Failures throw.
int make_poller(int fd);
// read_exact as a reactor does it: wait on `poller` (make_poller of `fd`), then reads that do
// not block, until the buffer is full. Each read takes at most `cap` bytes, as a reader whose
// buffers hold `cap`; a read that filled its share goes on at once, one that took less (the
// socket had no more) waits again. False when the stream ended (or failed) first.
bool read_exact_polled(int fd, int poller, std::uint8_t* data, std::size_t size, std::size_t cap = SIZE_MAX);

// Reads framed messages of `framed` bytes and writes each back until the end of the stream;
// `polled`: through read_exact_polled with `cap`.
void echo_framed(int fd, std::size_t framed, bool polled = false, std::size_t cap = SIZE_MAX);

// A TCP listener on 127.0.0.1 with an ephemeral port (its port), the socket it accepts, and a
// connection to a port there; the connections with no-delay. Failures throw.
int listen_loopback(std::uint16_t& port);
int accept_one(int listener);
int connect_loopback(std::uint16_t port);  // -1 when refused
// A connected pair: the writer dialled, the reader accepted.
struct LoopbackPair {
  int writer;
  int reader;
};
LoopbackPair loopback_pair();

// The in-process anchors: bursts of burst_of(size) messages per iteration counted by a reader
// thread; one round trip per iteration against an echoing thread (counters p50_us, p99_us).
void plain_throughput(benchmark::State& state, std::size_t size);
void plain_round_trip(benchmark::State& state, std::size_t size);
// The same round trips with both ends reading as a reactor does (read_exact_polled): the floor
// of any receiver that waits in epoll rather than in recv, which the transports' workers do.
// `read_cap`: both ends read at most the smaller of read_cap(descriptor) of the two at once
// (none: no cap).
using ReadCap = std::size_t (*)(int fd);
void polled_round_trip(benchmark::State& state, std::size_t size, ReadCap read_cap = nullptr);

// Sets p50_us and p99_us from the round trips in microseconds, as the benchmark's thread saw
// them, and delivered_p50_us from `delivered`: the same round trips ended when the receiving
// thread had the echo (sorted in place). Without `delivered`, the benchmark's thread read the
// echo itself: delivered_p50_us is p50_us.
void report_round_trips(benchmark::State& state, std::vector<double>& micros,
                        std::vector<double>* delivered = nullptr);

}  // namespace qurel::bench
