// ProbeTarget: what a router probe connects to in tests, a TLS acceptor on 127.0.0.1:0 with a
// server certificate from relay_ca() (valid for 127.0.0.1, ::1 and localhost) and one mode:
//   normal      answers the handshake at once;
//   delayed     waits `delay` after the connection before answering the handshake;
//   black_hole  accepts the TCP connection and never answers (it reads and drops what comes);
//   untrusted   answers with a certificate of another authority.
// It counts the server handshakes it completed and reports the connections it holds open to a
// ConnectionGauge, which targets may share: the gauge then records the most connections open
// at once across them. Targets that share a gauge run on its one thread, so the gauge sees
// each connection's close and the next one's accept in the order the kernel saw them.
// Session tickets are off, so a client that leaves right after its handshake costs the server
// nothing more.
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velko::core::test_support {

class ConnectionGauge {
 public:
  static std::shared_ptr<ConnectionGauge> create();
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;
  // Stops and joins the thread; every target using it must be gone.
  ~ConnectionGauge();

  std::size_t open_now() const;
  std::size_t most_open() const;
  // Connections accepted since the gauge was made.
  std::size_t accepted() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  ConnectionGauge();
  std::unique_ptr<Impl> impl_;
};

enum class ProbeMode : std::uint8_t { normal, delayed, black_hole, untrusted };

struct ProbeTargetOptions {
  ProbeMode mode = ProbeMode::normal;
  // For `delayed`.
  std::chrono::milliseconds delay{0};
  // Shared with other targets when given; a gauge of its own otherwise.
  std::shared_ptr<ConnectionGauge> gauge{};
};

class ProbeTarget {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  explicit ProbeTarget(ProbeTargetOptions options = {});
  ProbeTarget(const ProbeTarget&) = delete;
  ProbeTarget& operator=(const ProbeTarget&) = delete;
  // Closes the acceptor and every connection, and waits until they are all gone.
  ~ProbeTarget();

  std::uint16_t port() const;
  // "127.0.0.1:{port}".
  std::string addr() const;
  std::size_t handshakes() const;
  const ConnectionGauge& gauge() const;

  struct State;

 private:
  std::shared_ptr<ConnectionGauge> gauge_;
  std::shared_ptr<State> state_;
};

}  // namespace velko::core::test_support
