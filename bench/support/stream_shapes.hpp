// The two shapes of the stream benchmarks, for plain sockets (the anchors) and for links alike.
// A message is 64 KiB; the benchmark's thread writes, a reader (a thread blocked in its reads,
// or a link's read task on the receive pool) reads whole messages and counts them.
//   lock-step: one message per iteration; the iteration ends when the reader has all of it.
//   streamed: kBurst messages per iteration written back to back, the writer never waiting for
//     the reader; the iteration ends when the reader has them all.
// Bytes per second count the messages the reader took whole.
#pragma once

#include <qurel/links/link_unicast.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qurel::bench {

inline constexpr std::size_t kMessage = 64 * 1024;
inline constexpr int kBurst = 32;

enum class Shape { LockStep, Streamed };

// One end of a plain blocking byte stream: a socket, or TLS over one.
class PlainStream {
 public:
  virtual ~PlainStream() = default;
  // Blocking: the bytes taken (> 0), or <= 0 on failure / end of stream.
  virtual long send(const std::uint8_t* data, std::size_t size) = 0;
  virtual long recv(std::uint8_t* data, std::size_t size) = 0;
  // Ends the sending direction, so the reader sees the end of the stream.
  virtual void finish() = 0;
};

// Plain blocking reads and writes on a connected descriptor, which the stream owns.
class FdStream final : public PlainStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  long send(const std::uint8_t* data, std::size_t size) override;
  long recv(std::uint8_t* data, std::size_t size) override;
  void finish() override;

 private:
  int fd_;
};

// A connected pair of TCP sockets on loopback, no-delay on both (as the links set it).
struct FdPair {
  int writer = -1;
  int reader = -1;
};
FdPair tcp_pair();
FdPair unix_pair();

using ShapedBody = std::function<void(benchmark::State&, Shape)>;

// Registers both shapes of `project` ("<project>/lock-step", "<project>/streamed") and of
// `anchor`, each pair compared as "<label>, <shape>".
void add_shaped(const std::string& label, const std::string& project, ShapedBody project_body,
                const std::string& anchor, ShapedBody anchor_body);

void run_plain(benchmark::State& state, Shape shape, PlainStream& writer, PlainStream& reader);
// run_plain over FdStreams of a fresh pair from `make` per run.
ShapedBody plain_sockets(FdPair (*make)());
// `priorities` > 1: the messages go round the priorities 0 to priorities - 1 in turn, one
// reader per priority.
void run_link(benchmark::State& state, Shape shape, const links::LinkUnicast& writer,
              const links::LinkUnicast& reader, std::uint8_t priorities = 1);

}  // namespace qurel::bench
