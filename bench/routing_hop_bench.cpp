// One hop through a node, ns per message, against the bare transport it feeds:
//  - the hop: a 64 B put enters a node (test strategy) through a face's DeMux::handle_message,
//    is routed on the cache-hit path (its key named by an id the entering face declared) to
//    the one subscriber face, whose Mux schedules it on a real universal transport over TCP
//    loopback (caller path off: the figure is the enqueue; the far end only counts);
//  - the anchor: TransportUnicast::schedule of the same put on the same kind of pair.
// With the empty-slot hop as the anchor of the interceptor figures, in the same program:
//  - access control enabled with nothing to filter (default Allow, no rule): its factory
//    gives no interceptor, so no chain may be installed and the hop costs what the empty one
//    does;
//  - access control filtering both faces (default Allow, one deny rule elsewhere), on the
//    cached key (by id) and on an uncached one (the key in full, no resource of its own).
// Each hop reports the puts the far end counted per put sent ("delivered"); the anchor, the
// schedule calls that did not queue ("dropped").
#include <qurel/message/declare.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/transport/transport_unicast.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_peer.hpp"
#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::bench;
using message::NetworkMessage;

constexpr const char* kKey = "robot7/camera";

NetworkMessage declare_of(message::DeclareBody body) {
  return NetworkMessage(net::testing::declare_of(std::move(body)));
}

NetworkMessage put_on(message::WireExpr wire) {
  message::Put put;
  const std::vector<std::uint8_t> bytes(64, 0x5A);
  put.payload = buffers::QBuf::copy_of(bytes);
  return NetworkMessage(message::Push(std::move(wire), message::QoSType::default_qos(), std::nullopt,
                                      message::NodeIdType{}, std::move(put)));
}

std::unique_ptr<transport_test::SurfacePair> pair_to(std::shared_ptr<CountingPeer> far) {
  return std::make_unique<transport_test::SurfacePair>(transport_test::SurfacePair::Options{
      .caller_writes = false, .a_callback = std::make_shared<CountingPeer>(), .b_callback = std::move(far)});
}

// The far end has counted every put that was queued (or a put is lost: reported, not hidden).
void report_delivered(benchmark::State& state, const CountingPeer& far, std::uint64_t sent) {
  transport_test::eventually([&] { return far.count.load() >= sent; });
  state.counters["delivered"] = static_cast<double>(far.count.load()) / static_cast<double>(sent);
  if (far.count.load() == 0) state.SkipWithError("the far end received nothing");
}

void bare_schedule(benchmark::State& state) {
  auto far = std::make_shared<CountingPeer>();
  auto pair = pair_to(far);
  transport::TransportUnicast transport = pair->a();
  const NetworkMessage sent = put_on(message::WireExpr::from_key(kKey));
  std::int64_t dropped = 0;
  for (auto _ : state) {
    NetworkMessage msg = sent;
    if (transport.schedule(msg).value_or(false) != true) ++dropped;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
}

void hop(benchmark::State& state, const std::string& config, bool by_id) {
  auto far = std::make_shared<CountingPeer>();
  auto pair = pair_to(far);
  auto node = net::testing::TestNode::create(config);
  if (!node) {
    state.SkipWithError(node.error().message().c_str());
    return;
  }
  net::routing::Gateway& gateway = (*node)->gateway();
  // The subscriber: the face of the real transport, told of the subscription by its DeMux.
  auto out = net::primitives::attach_unicast_transport(gateway, pair->a(),
                                                       net::routing::Region::north(), protocol::Bound::North);
  // The publisher: a transport without I/O whose messages the benchmark hands to its DeMux.
  auto entering = net::testing::FakeTransportUnicast::open({});
  auto in = net::primitives::attach_unicast_transport(gateway, entering->handle(), net::routing::Region::north(),
                                                      protocol::Bound::North);
  if (!out || !in) {
    state.SkipWithError("a face could not be attached");
    return;
  }
  // The subscriber names the key by an id of its own, so that puts leave toward it by that id
  // (the cache-hit path on the way out too).
  (void)(*out)->handle_message(declare_of(message::DeclareKeyExpr{5, message::WireExpr::from_key(kKey)}));
  (void)(*out)->handle_message(
      declare_of(message::DeclareSubscriber{1, message::WireExpr(5, std::string(), message::Mapping::Sender)}));
  (void)(*in)->handle_message(declare_of(message::DeclareKeyExpr{1, message::WireExpr::from_key(kKey)}));
  const NetworkMessage sent =
      put_on(by_id ? message::WireExpr(1, std::string(), message::Mapping::Sender) : message::WireExpr::from_key(kKey));
  (void)(*in)->handle_message(NetworkMessage(sent));
  transport_test::eventually([&] { return far->count.load() == 1; });
  const std::uint64_t before = far->count.load();
  std::uint64_t count = 0;
  for (auto _ : state) {
    (void)(*in)->handle_message(NetworkMessage(sent));
    ++count;
  }
  far->count.fetch_sub(before);
  report_delivered(state, *far, count);
  entering->close_now(0);
  pair.reset();
  net::testing::TestNode::settle();
}

const std::string kPlain = "{mode: 'peer', id: 'a1'}";
const std::string kAclNothing =
    "{mode: 'peer', id: 'a1', access_control: {enabled: true, default_permission: 'allow', rules: [], subjects: [],"
    " policies: []}}";
const std::string kAclFiltering =
    "{mode: 'peer', id: 'a1', access_control: {enabled: true, default_permission: 'allow',"
    " rules: [{id: 'secret', messages: ['put'], flows: ['ingress', 'egress'], permission: 'deny',"
    " key_exprs: ['secret/**']}],"
    " subjects: [{id: 'all'}], policies: [{rules: ['secret'], subjects: ['all']}]}}";

const bool registered = [] {
  add("hop/bare-schedule", bare_schedule);
  add("hop/node", [](benchmark::State& s) { hop(s, kPlain, true); });
  compare("hop through a node / bare schedule", "hop/node", "hop/bare-schedule", Compare::Cost);
  add("hop/node/acl-nothing-to-filter", [](benchmark::State& s) { hop(s, kAclNothing, true); });
  compare("hop, access control without interceptor / empty slots", "hop/node/acl-nothing-to-filter", "hop/node",
          Compare::Cost);
  add("hop/node/acl-cached-key", [](benchmark::State& s) { hop(s, kAclFiltering, true); });
  compare("hop, access control on a cached key / empty slots", "hop/node/acl-cached-key", "hop/node", Compare::Cost);
  add("hop/node/acl-uncached-key", [](benchmark::State& s) { hop(s, kAclFiltering, false); });
  compare("hop, access control on an uncached key / empty slots", "hop/node/acl-uncached-key", "hop/node",
          Compare::Cost);
  return true;
}();

}  // namespace
