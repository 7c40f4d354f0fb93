// FloodingPeer: a peer written apart from the stack, as a fast or hostile one would be. It
// opens a transport to a listener over a stream socket (TCP or a Unix socket) with a handshake
// of its own (an InitSyn without extensions, the InitAck's cookie back in an OpenSyn, the
// OpenAck), then writes valid batches back to back, as fast as the socket takes them: each
// one Frame of kPushesPerBatch reliable Pushes of 64 B (payload byte 'F', which node_peer only
// counts), numbered on from the initial sequence number. It writes on a thread of its own
// between start() and stop(), or on the caller's thread in write(). What the listener sends
// back (its KeepAlives) is read and dropped now and then, so it never blocks.
// Thread safety: one thread uses the object; the counters may be read from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace qurel::transport_test {

class FloodingPeer {
 public:
  static constexpr std::uint64_t kPushesPerBatch = 100;

  // Connects to `endpoint` ("tcp/<ip>:<port>" or "unixsock-stream/<path>") and runs the
  // handshake, waiting at most 10 s for each answer. Errors: the connection's, a refusal
  // (any other answer than the one expected), a decoding error, the wait.
  static QResult<std::unique_ptr<FloodingPeer>> open(std::string_view endpoint);
  // Stops the flood and closes the socket.
  ~FloodingPeer();
  FloodingPeer(const FloodingPeer&) = delete;
  FloodingPeer& operator=(const FloodingPeer&) = delete;

  // Writes `n` batches on the calling thread (not while the flood's thread runs). False when
  // a write failed (the listener closed the connection).
  bool write(std::uint64_t n);
  // Starts writing batches on the flood's thread, until stop().
  void start();
  // Ends the flood and joins its thread. False when a write failed before.
  bool stop();
  // Batches and bytes written so far.
  std::uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  FloodingPeer(int fd, std::uint32_t initial_sn);
  // The next batch; false when it could not be written (or stop() was asked meanwhile).
  bool write_one();

  const int fd_;
  // The encoded Pushes every batch carries.
  const std::vector<std::uint8_t> pushes_;
  // Touched by the writing thread only.
  std::uint32_t next_sn_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> scratch_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace qurel::transport_test
