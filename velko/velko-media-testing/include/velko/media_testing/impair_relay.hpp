// ImpairRelay: a UDP relay on loopback that impairs what passes through it, for tests of media
// over bad networks without privileges (no netem, no iptables). It listens on 127.0.0.1:0 and
// opens one upstream socket toward the target per client address, as a NAT would, forwarding
// both ways. Each direction has its own Impairment (settable at run time), its own
// ImpairDecider seeded from the relay's seed, and its own counters: for one seed and one
// arrival order the same datagrams are dropped. Delay, jitter, reordering and the rate only
// decide when a datagram leaves.
// Owns a thread with its own io_context and the sockets; the destructor stops both (datagrams
// still waiting are dropped).
// Thread safety: every member may be called from any thread.
#pragma once

#include <velko/media_testing/impairment.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velko::media_testing {

enum class Direction : std::uint8_t {
  to_target = 0,  // client → target ("up")
  to_client = 1,  // target → client ("down")
};

struct DirectionCounters {
  std::uint64_t in = 0;          // datagrams that came
  std::uint64_t dropped = 0;     // by the loss model or the partition
  std::uint64_t duplicated = 0;  // extra copies made
  std::uint64_t reordered = 0;   // held back behind later datagrams
  std::uint64_t out = 0;         // datagrams sent on (copies included)
  std::uint64_t out_bytes = 0;

  friend bool operator==(const DirectionCounters&, const DirectionCounters&) = default;
};

class ImpairRelay {
 public:
  // Forwards to 127.0.0.1:`target_port`. Throws std::runtime_error when a socket cannot be
  // opened or the thread cannot start (test code only).
  explicit ImpairRelay(std::uint16_t target_port, std::uint64_t seed = 1);
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;
  ~ImpairRelay();

  // The port clients send to, on 127.0.0.1.
  std::uint16_t port() const;

  // Takes effect for the next datagram of that direction.
  void set(Direction direction, const Impairment& impairment);
  void set_both(const Impairment& impairment);
  Impairment impairment(Direction direction) const;
  void set_partitioned(bool partitioned);

  DirectionCounters counters(Direction direction) const;
  // {"up":{...},"down":{...}} with the counters' names as keys.
  std::string counters_json() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velko::media_testing
