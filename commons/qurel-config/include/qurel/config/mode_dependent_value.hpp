// Settings given once for every node mode or separately per mode: ModeDependentValue<T> is
// either Unique (one value) or a ModeValues (an optional value per mode); TargetDependentValue
// does the same keyed by the mode of the node to connect to; for_mode and for_target pick
// the value that applies. Their readers and writers are in mode_dependent.hpp.
// Thread safety: plain values and pure functions.
#pragma once

#include <qurel/config/autoconnect.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace qurel::config {

using protocol::EndPoint;
using protocol::WhatAmI;
using protocol::WhatAmIMatcher;

template <class T>
struct Unique {
  T value;
  bool operator==(const Unique&) const = default;
};

// One optional entry per mode; stored and written in the order router, peer, client.
template <class T>
struct ModeValues {
  std::optional<T> router;
  std::optional<T> peer;
  std::optional<T> client;

  // The entry of `mode`; the client entry for any mode other than router and peer.
  const std::optional<T>& get(WhatAmI mode) const {
    switch (mode) {
      case WhatAmI::Router: return router;
      case WhatAmI::Peer: return peer;
      default: return client;
    }
  }
  bool operator==(const ModeValues&) const = default;
};

// The per-target entries, written with the keys "to_router", "to_peer", "to_client".
template <class T>
struct TargetValues {
  ModeValues<T> values;
  bool operator==(const TargetValues&) const = default;
};

template <class T>
using ModeDependentValue = std::variant<Unique<T>, ModeValues<T>>;
template <class T>
using TargetDependentValue = std::variant<Unique<T>, TargetValues<T>>;

using EndPoints = std::vector<EndPoint>;
// The strategy setting: one target-dependent strategy per own mode.
using StrategyValue = ModeDependentValue<TargetDependentValue<AutoConnectStrategy>>;

// The value that applies to a node of `mode`: the Unique value whatever the mode, or the
// entry of that mode; nothing when that entry is unset. No fallback between modes.
template <class T>
std::optional<T> for_mode(const ModeDependentValue<T>& v, WhatAmI mode) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return u->value;
  return std::get<ModeValues<T>>(v).get(mode);
}
// An unset optional setting gives nothing for every mode.
template <class T>
std::optional<T> for_mode(const std::optional<ModeDependentValue<T>>& v, WhatAmI mode) {
  if (!v) return std::nullopt;
  return for_mode(*v, mode);
}

// The strategy for connecting to a node of mode `target`.
template <class T>
std::optional<T> for_target(const TargetDependentValue<T>& v, WhatAmI target) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return u->value;
  return std::get<TargetValues<T>>(v).values.get(target);
}

}  // namespace qurel::config
