// LowLatencyFsm: the low-latency handshake extension (Unit, id 5 in the Init messages): the
// transport is a low-latency one (one link, no pipeline) exactly when both managers switch it
// on. The state starts as the manager's low-latency switch; the acceptor keeps its result in
// the cookie. Thread safety: stateless.
#pragma once

#include <qurel/transport/internal/unicast/establishment/ext/and_flag.hpp>

namespace qurel::transport::establishment::ext {

class LowLatencyFsm : public AndFlagFsm {};

}  // namespace qurel::transport::establishment::ext
