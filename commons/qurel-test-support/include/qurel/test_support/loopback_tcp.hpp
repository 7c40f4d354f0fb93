// Plain TCP on 127.0.0.1, for tests that look at a node from outside: whether something accepts
// connections on a port, and a port nothing listens on.
// Thread safety: free functions, each on a socket of its own.
#pragma once

#include <cstdint>

namespace qurel::test_support {

// Whether a TCP connect to 127.0.0.1:`port` succeeds (a listener there, or its backlog, takes it).
bool loopback_tcp_accepts(std::uint16_t port);

// A loopback TCP port nothing listens on: bound, read back, then released, so a connect to it is
// refused until something else takes it.
std::uint16_t unused_loopback_tcp_port();

}  // namespace qurel::test_support
