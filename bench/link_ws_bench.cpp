// WebSocket links against the project's TCP link of the same shapes (64 KiB messages in
// lock-step and streamed): what the WebSocket framing costs on top of the TCP link.
#include "support/link_pair.hpp"

#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/ws/link_manager_unicast_ws.hpp>

namespace {

using namespace qurel::bench;

const bool registered = [] {
  add_shaped("WebSocket link / TCP link", "ws/link",
             links_of<qurel::links::LinkManagerUnicastWs>([] { return "ws/127.0.0.1:0"; }), "tcp/link",
             links_of<qurel::links::LinkManagerUnicastTcp>([] { return "tcp/127.0.0.1:0"; }));
  return true;
}();

}  // namespace
