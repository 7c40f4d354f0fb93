// LoopbackPair: two stack sessions in peer mode on this host, opened through the session API
// only: the first listens (on "tcp/127.0.0.1:0" by default) and learns where through the
// start of its runtime; the second connects to it. Multicast scouting and shared memory are off,
// timestamping is the peers' default (none), so a timestamp a test sets arrives as set.
// Options add settings to both configurations or to one, and may put something between the two
// (the second then connects where `connect_to` says); later fixtures extend this one (more
// settings, more verbs) rather than add a second pair.
// Thread safety: a fixture of one test thread; the sessions themselves may be used anywhere.
#pragma once

#include <qurel/api/session.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::core::test_support {

struct LoopbackPairOptions {
  // Where the first session listens.
  std::string listen = "tcp/127.0.0.1:0";
  // queries_default_timeout of both sessions; the stack's default when none.
  std::optional<std::chrono::milliseconds> queries_default_timeout{};
  // Further settings of both: a "/" path of the configuration and its JSON5 value
  // ({"transport/link/tls/listen_certificate_base64", "'…'"}, say).
  std::vector<std::pair<std::string, std::string>> settings{};
  // Settings of the first (listening) or the second (connecting) session only.
  std::vector<std::pair<std::string, std::string>> first_settings{};
  std::vector<std::pair<std::string, std::string>> second_settings{};
  // The endpoint the second session connects to, given the locator the first listens on (a
  // relay in between, say); the locator itself when empty. Called once, after the first
  // session opened and before the second does.
  std::function<std::string(const std::string& locator)> connect_to{};
};

class LoopbackPair {
 public:
  // Opens both sessions; throws std::runtime_error with the stack's text when one cannot be.
  explicit LoopbackPair(LoopbackPairOptions options = {});
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // The pair's own handles; they stay valid until released.
  const qurel::Session& first() const { return *first_; }
  const qurel::Session& second() const { return *second_; }
  // Lets go of the pair's handle of one session (it closes once no other handle is left).
  void release_first() { first_.reset(); }
  void release_second() { second_.reset(); }
  // The locator the first session listens on.
  const std::string& locator() const { return locator_; }

  // Declares a publisher on `key` in `session` and waits until a subscriber of another session
  // matches it (routes are in place); false when none did within `patience`.
  static bool wait_for_subscriber(const qurel::Session& session, std::string_view key,
                                  std::chrono::milliseconds patience = std::chrono::seconds(20));

 protected:
  std::optional<qurel::Session> first_;
  std::optional<qurel::Session> second_;
  std::string locator_;
};

}  // namespace velko::core::test_support
