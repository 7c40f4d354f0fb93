// Control keys: keys whose first segment is exactly "velko" and whose fourth is exactly
// "control" (velko/acme/r1/control, velko/acme/r1/control/joy; not velko/acme/control nor
// velko/acme/r1/controls). A control sample carries its sender's fabric time as its protocol
// timestamp, and a receiver drops one that is more than a second old by its own fabric clock:
// a command that arrives late must not move a robot.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace qurel {
struct Sample;
}  // namespace qurel

namespace velko::core::control {

// The age beyond which a control sample is stale.
inline constexpr std::uint64_t kMaxControlAgeUs = 1'000'000;

bool is_control_key(std::string_view key);

// Whether `sample` is stale at fabric time `now_us`: it carries a timestamp, its key (the full
// key) is a control key, and `now_us` is more than kMaxControlAgeUs after the timestamp (one in
// the future never is).
bool is_stale_control_sample(const qurel::Sample& sample, std::uint64_t now_us);

}  // namespace velko::core::control
