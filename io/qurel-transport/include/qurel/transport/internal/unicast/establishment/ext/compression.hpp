// CompressionFsm: the compression handshake extension (Unit, id 6 in the Init messages):
// batches on the transport's links may be LZ4-compressed exactly when both managers switch
// it on. The state starts as the manager's compression switch; the acceptor keeps its result
// in the cookie. Thread safety: stateless.
#pragma once

#include <qurel/transport/internal/unicast/establishment/ext/and_flag.hpp>

namespace qurel::transport::establishment::ext {

class CompressionFsm : public AndFlagFsm {};

}  // namespace qurel::transport::establishment::ext
