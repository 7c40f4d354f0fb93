// Scouting messages, sent over UDP to find other nodes: a Scout asks which nodes of the
// given roles are there (optionally naming the asker); a Hello answers with the responder's
// version, role, id and locators. Display forms are for log lines.
// Thread safety: value types.
#pragma once

#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::message {

inline constexpr std::uint8_t kScoutingVersion = 9;

struct Scout {
  std::uint8_t version = kScoutingVersion;
  protocol::WhatAmIMatcher what;
  std::optional<protocol::QurelIdProto> qid;
  friend bool operator==(const Scout&, const Scout&) = default;
};

struct HelloProto {
  std::uint8_t version = kScoutingVersion;
  protocol::WhatAmI whatami = protocol::kDefaultWhatAmI;
  protocol::QurelIdProto qid;
  std::vector<protocol::Locator> locators;
  friend bool operator==(const HelloProto&, const HelloProto&) = default;
};

struct ScoutingMessage {
  std::variant<Scout, HelloProto> body;
  friend bool operator==(const ScoutingMessage&, const ScoutingMessage&) = default;
};

// "Scout { version: 9, what: router|peer, qid: None }", "Hello { ... locators: [tcp/...] }".
std::string to_string(const Scout& m);
std::string to_string(const HelloProto& m);
std::string to_string(const ScoutingMessage& m);

}  // namespace qurel::message

template <>
struct fmt::formatter<qurel::message::ScoutingMessage> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::message::ScoutingMessage& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::to_string(m), ctx);
  }
};
