// Built-in per-mode values of the connect and listen sections, used where a section has no
// value for the node's mode: the runtime applies the time limits, the retry policy the exit
// flags. A node whose mode is unset counts as a peer.
// Thread safety: constants and pure functions.
#pragma once

#include <qurel/protocol/whatami.hpp>

#include <cstdint>

namespace qurel::config::defaults {

template <class T>
struct PerMode {
  T router;
  T peer;
  T client;

  // Modes other than router and peer count as client.
  constexpr T get(protocol::WhatAmI mode) const {
    return mode == protocol::WhatAmI::Router ? router : mode == protocol::WhatAmI::Peer ? peer : client;
  }
};

// Milliseconds; negative: no limit; 0: no overall limit and one attempt per endpoint.
inline constexpr PerMode<std::int64_t> kConnectTimeoutMs{-1, -1, 0};
inline constexpr PerMode<std::int64_t> kListenTimeoutMs{0, 0, 0};
inline constexpr PerMode<bool> kConnectExitOnFailure{false, false, true};
inline constexpr PerMode<bool> kListenExitOnFailure{true, true, true};

inline constexpr std::int64_t kRetryPeriodInitMs = 1000;
inline constexpr std::int64_t kRetryPeriodMaxMs = 4000;
inline constexpr double kRetryPeriodIncreaseFactor = 2.0;

// The default listen endpoints of routers and peers; clients have none.
inline constexpr const char* kRouterListenEndpoint = "tcp/[::]:7447";
inline constexpr const char* kPeerListenEndpoint = "tcp/[::]:0";

inline constexpr protocol::WhatAmI kUnsetMode = protocol::WhatAmI::Peer;

}  // namespace qurel::config::defaults
