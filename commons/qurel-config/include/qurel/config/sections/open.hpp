// The "open" section: what the start of a node waits for before opening a session returns.
// Both switches are unset by default, and unset counts as true where they are read.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>

#include <optional>

namespace qurel::config {

struct ReturnConditionsConf {
  // Whether a peer's start waits for its peer connections (configured and scouted).
  std::optional<bool> connect_scouted;
  // Whether a connection to a peer is done only once that peer ended its declarations.
  std::optional<bool> declares;

  bool operator==(const ReturnConditionsConf&) const = default;
  static const RecordDesc<ReturnConditionsConf>& record_desc();
};

struct OpenConf {
  ReturnConditionsConf return_conditions;

  bool operator==(const OpenConf&) const = default;
  static const RecordDesc<OpenConf>& record_desc();
};

}  // namespace qurel::config
