// MediaSessionPair: the pair of peer sessions on loopback that media tests send over, as a
// robot and an operator tool would. The operator's session (the pair's first) listens either
// on QUIC in mixed-reliability mode ("quic/127.0.0.1:0?multistream=1;mixed_rel=1", reliable
// messages on streams and best-effort ones in datagrams) with a server certificate of a CA
// made at test time, or on plain UDP ("udp/127.0.0.1:0", every message best effort). The
// robot's session (the second) trusts that CA through its TLS settings and connects directly
// or through an ImpairRelay; its QUIC connection is the outgoing one, whose statistics the
// process-wide QUIC registry gets. The operator side is also offered as a core session.
// QUIC's handshake crosses the relay as well: set a loss model once the pair is up.
// Thread safety: a fixture of one test thread; the sessions and the relay may be used anywhere.
#pragma once

#include <velko/media_testing/impair_relay.hpp>

#include <velko/core/session.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::media_testing {

enum class MediaLink : std::uint8_t {
  quic_mixed,  // QUIC, multistream and mixed reliability
  udp,         // plain UDP
};

struct MediaSessionPairOptions {
  MediaLink link = MediaLink::quic_mixed;
  // The robot reaches the operator through an ImpairRelay seeded with `relay_seed`.
  bool through_relay = false;
  std::uint64_t relay_seed = 1;
  // The organisation of the operator's core session ("velko/{org}/").
  std::string org = "org";
  // Further settings of both sessions, as LoopbackPairOptions::settings.
  std::vector<std::pair<std::string, std::string>> settings{};
};

class MediaSessionPair : public core::test_support::LoopbackPair {
 public:
  // Throws std::runtime_error with the stack's text when a session cannot be opened.
  explicit MediaSessionPair(MediaSessionPairOptions options = {});
  ~MediaSessionPair();

  // The robot's session (connecting) and the operator's (listening).
  const qurel::Session& robot() const { return second(); }
  const qurel::Session& operator_side() const { return first(); }
  // The operator's session as a core session (no time sync, no cipher).
  const core::Session& operator_core() const { return *operator_core_; }

  // The relay between the two; null without one.
  ImpairRelay* relay() const { return relay_.get(); }

 private:
  using RelaySlot = std::shared_ptr<std::unique_ptr<ImpairRelay>>;
  MediaSessionPair(const MediaSessionPairOptions& options, RelaySlot slot);

  std::unique_ptr<ImpairRelay> relay_;
  std::optional<core::Session> operator_core_;
};

}  // namespace velko::media_testing
