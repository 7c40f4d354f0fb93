// TCP links against plain TCP sockets (blocking, a writer and a reader thread) of the same
// shapes: 64 KiB messages in lock-step and streamed (support/stream_shapes.hpp).
#include "support/link_pair.hpp"

#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>

namespace {

using namespace qurel::bench;

const bool registered = [] {
  add_shaped("TCP link / plain TCP", "tcp/link",
             links_of<qurel::links::LinkManagerUnicastTcp>([] { return "tcp/127.0.0.1:0"; }), "tcp/plain",
             plain_sockets(tcp_pair));
  return true;
}();

}  // namespace
