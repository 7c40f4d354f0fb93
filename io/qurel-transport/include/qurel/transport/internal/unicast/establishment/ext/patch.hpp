// PatchFsm: the patch-level handshake extension (Q64, id 7 in the Init messages). This node
// implements patch level 1 (it marks fragments with first and drop markers); level 0 is a
// peer without patch support and is never put on the wire. The opener announces 1; the
// acceptor keeps the level it received (the transport's patch) and answers 1 unless that is
// 0; the opener takes the answer, refusing a level above its own.
// Thread safety: stateless.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>

namespace qurel::transport::establishment::ext {

using PatchType = std::uint8_t;

class PatchFsm {
 public:
  static constexpr PatchType kCurrent = 1;

  // Opener.
  message::ExtQ64 send_init_syn() const { return message::ExtQ64{kCurrent}; }
  // Error: "Acceptor patch should be lesser or equal to 1, found {}"; the state is unchanged.
  QResult<void> recv_init_ack(PatchType& state, const std::optional<message::ExtQ64>& received) const;

  // Acceptor.
  void recv_init_syn(PatchType& state, const std::optional<message::ExtQ64>& received) const {
    state = received ? static_cast<PatchType>(received->value) : 0;
  }
  std::optional<message::ExtQ64> send_init_ack(PatchType state) const {
    return state != 0 ? std::optional<message::ExtQ64>(message::ExtQ64{kCurrent}) : std::nullopt;
  }
};

}  // namespace qurel::transport::establishment::ext
