// AndFlagFsm: the steps of a handshake extension that switches a feature on exactly when both
// sides want it: a side's state starts as its own switch, its Init message carries the Unit
// extension while the state is true, and receiving ANDs the state with the extension's
// presence. The acceptor answers its result, so both sides reach the same one. Nothing goes
// into the Open messages. Low latency and compression negotiate this way.
// Thread safety: stateless.
#pragma once

#include <qurel/message/transport_message.hpp>

#include <optional>

namespace qurel::transport::establishment::ext {

class AndFlagFsm {
 public:
  // Opener.
  std::optional<message::ExtUnit> send_init_syn(bool state) const { return offer(state); }
  void recv_init_ack(bool& state, const std::optional<message::ExtUnit>& received) const {
    state = state && received.has_value();
  }
  // Acceptor.
  void recv_init_syn(bool& state, const std::optional<message::ExtUnit>& received) const {
    state = state && received.has_value();
  }
  std::optional<message::ExtUnit> send_init_ack(bool state) const { return offer(state); }

 private:
  static std::optional<message::ExtUnit> offer(bool state) {
    return state ? std::optional<message::ExtUnit>(message::ExtUnit{}) : std::nullopt;
  }
};

}  // namespace qurel::transport::establishment::ext
