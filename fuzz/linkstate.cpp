// Fuzz target for the link-state list decoder: a failed read leaves the reader where it was;
// a list read, written back and read again is the same list. Every decoded list is then given
// twice, as a neighbour would send it, to a router's network and to a gossip-only one: they
// must stay sound (own node at index 0, one node per id, symmetric edges) whatever it says.
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>

#include <cstdint>
#include <set>
#include <span>

#include "fuzz_check.hpp"

namespace {

using qurel::fuzz::check;
using qurel::protocol::QurelIdProto;
using qurel::protocol::WhatAmI;

void check_sound(const qurel::net_protocol::Network& net, const QurelIdProto& own) {
  const auto& graph = net.graph();
  check(graph.contains(0) && graph[0].qid == own, "the own node left index 0");
  std::set<QurelIdProto> ids;
  for (auto i : graph.indices()) {
    check(ids.insert(graph[i].qid).second, "two nodes share an id");
    for (const auto& [j, w] : graph.edges(i)) {
      check(j != i && graph.contains(j), "an edge to itself or to a removed node");
      check(graph.edge(j, i) == w, "an edge weighs differently from its two ends");
    }
  }
}

void feed(const qurel::net_protocol::LinkStateList& list, qurel::net_protocol::NetworkOptions options) {
  const QurelIdProto own = *QurelIdProto::try_from(std::vector<std::uint8_t>{1});
  const QurelIdProto src = *QurelIdProto::try_from(std::vector<std::uint8_t>{2});
  qurel::net::testing::FakeRuntimeOptions ro;
  ro.qid = own;
  auto runtime = std::make_shared<qurel::net::testing::FakeRuntimeHandle>(std::move(ro));
  qurel::net_protocol::Network net(std::move(options), own, runtime, qurel::net_protocol::AutoConnect::disabled(own));
  qurel::net::testing::FakeTransportOptions to;
  to.qid = src;
  to.whatami = WhatAmI::Router;
  auto transport = qurel::net::testing::FakeTransportUnicast::open(std::move(to));
  check(net.add_link(transport->handle()).has_value(), "an open transport adds no link");
  for (int round = 0; round < 2; ++round) {
    (void)net.link_states(list.link_states, src);
    check_sound(net, own);
  }
  (void)net.remove_link(src);
  check_sound(net, own);
  transport->close_now(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel::buffers;
  using qurel::net_protocol::Qurel080Routing;
  QBuf in = QBuf::copy_of(std::span(data, size));
  QBufReader r(in);
  auto list = Qurel080Routing::read(r);
  if (!list) {
    check(r.remaining() == size, "a failed read moved the reader");
    return 0;
  }
  QBuf out;
  {
    QBufWriter w(out);
    check(Qurel080Routing::write(w, *list).has_value(), "a decoded list cannot be written back");
  }
  QBufReader again_r(out);
  auto again = Qurel080Routing::read(again_r);
  check(again.has_value() && again_r.remaining() == 0, "a written list does not read back whole");
  check(*again == *list, "a list changed through a write and a read");

  qurel::net_protocol::NetworkOptions routers;
  routers.name = "[Routers Network]";
  routers.full_linkstate = true;
  routers.gossip = true;
  routers.gossip_target = qurel::protocol::WhatAmIMatcher::all();
  feed(*list, routers);
  qurel::net_protocol::NetworkOptions gossip;
  gossip.name = "[Gossip]";
  gossip.gossip = true;
  gossip.gossip_target = qurel::protocol::WhatAmIMatcher::all();
  feed(*list, gossip);
  return 0;
}
