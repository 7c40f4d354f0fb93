// Unix stream links against a plain Unix stream socket pair (blocking, a writer and a reader
// thread) of the same shapes: 64 KiB messages in lock-step and streamed.
#include "support/link_pair.hpp"

#include <qurel/links/unixsock_stream/link_manager_unicast_unix_socket_stream.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace {

using namespace qurel::bench;

// A fresh socket path per run: a listener owns its path until it is deleted.
std::string socket_endpoint() {
  static int runs = 0;
  return fmt::format("unixsock-stream//tmp/qurel-bench-{}-{}.sock", ::getpid(), runs++);
}

const bool registered = [] {
  add_shaped("Unix stream link / plain Unix socket", "unix/link",
             links_of<qurel::links::LinkManagerUnicastUnixSocketStream>(socket_endpoint), "unix/plain",
             plain_sockets(unix_pair));
  return true;
}();

}  // namespace
