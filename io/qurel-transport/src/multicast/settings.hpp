// The multicast settings a transport manager fixes when it is built (the `multicast` part of
// its configuration): the lease and the period of the Join every node announces itself with,
// the keep-alive count kept with them, the most peers one group transport accepts, QoS, and
// the compression flag given to each group link (never set: group batches are never
// compressed). TransportManagerBuilderMulticast (multicast/manager.hpp) makes them.
// Thread safety: a plain value type, read-only once the manager is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qurel::transport {

struct MulticastTransportSettings {
  std::chrono::milliseconds lease{10'000};
  // Also the time limit for flushing each remaining batch when a transport stops.
  std::chrono::milliseconds join_interval{2'500};
  // Kept with the settings; the group data path sends no KeepAlive.
  std::uint64_t keep_alive = 4;
  std::size_t max_sessions = 1'000;
  bool is_qos = false;
  bool is_compression = false;
};

}  // namespace qurel::transport
