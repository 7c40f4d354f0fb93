// Transport faces created and closed on a router runtime, through the runtime's transport
// event handler (new_unicast, then the session's closed) with the real routing strategies, as a
// client that connects and leaves makes them. Both hold the tables write lock, and a creation
// replays the node's declarations to the new face, so client churn on a router stalls its data
// path for that long (target: at most 5 ms per creation with 1,000 declarations on the node).
// The anchor is the same churn on a router without declarations: the ratio is what the
// declarations cost. The counters report the longest creation and the longest close seen (a
// creation also hands its declarations to the transport once the lock is released, so it waits
// whenever the remote reads slower than the churn), and the longest wait of a reader of the
// tables meanwhile: the stall that churn puts on the data path.
// One router and one client runtime in this process, joined over TCP on 127.0.0.1; every face
// is made for the client's one real transport, so the handshake is not measured.
#include <qurel/config/config.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;
namespace nrt = qurel::net::runtime;
using transport_test::block_on_net;

nrt::Runtime build(std::string_view json5) {
  config::Config c = config::Config::from_json5(json5).value();
  c.scouting.multicast.enabled = false;
  c.transport.shared_memory.enabled = false;
  QResult<nrt::Runtime> built = block_on_net(
      nrt::RuntimeBuilder(std::move(c)).hat_factory(routing::hat::default_hat_factory()).build());
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

// A node (`mode`: a router, or a peer) with `declarations` subscribers declared by one of its
// sessions, and a remote (a client of the router, or a second peer) joined to it; closes both
// at the end. "router" and "client" name the two whatever the modes.
struct Churn {
  nrt::Runtime router;
  nrt::Runtime client;
  std::shared_ptr<testing::RecordingEPrimitives> received = std::make_shared<testing::RecordingEPrimitives>();
  std::optional<transport::TransportUnicast> at_router;
  std::size_t faces_before = 0;

  Churn(bool peers, int declarations)
      : router(build(peers ? "{mode: 'peer'}" : "{mode: 'router'}")),
        client(build(peers ? "{mode: 'peer'}" : "{mode: 'client'}")) {
    auto [id, face] = router->new_primitives(received);
    for (int i = 0; i < declarations; ++i) {
      message::Declare msg{.interest_id = std::nullopt,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = message::NodeIdType{0},
                           .body = message::DeclareSubscriber{
                               static_cast<message::EntityId>(i + 1),
                               message::WireExpr(message::kRootExprId, "bench/faces/" + std::to_string(i),
                                                 message::Mapping::Sender)}};
      face->send_declare(msg);
    }
    const protocol::EndPoint listener =
        block_on_net(nrt::manager(router).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()))
            .value()
            .to_endpoint();
    if (!block_on_net(nrt::manager(client).open_transport_unicast(listener))) {
      throw std::runtime_error("the client could not join the router");
    }
    // The manager lists the transport before the router's runtime has made its face: count the
    // faces once that one is there too.
    if (!transport_test::eventually([&] {
          at_router = block_on_net(nrt::manager(router).get_transport_unicast(client->qid()));
          return at_router.has_value() && has_face_of(client->qid());
        })) {
      throw std::runtime_error("the router never made a face for the client's transport");
    }
    faces_before = faces();
  }

  ~Churn() {
    block_on_net(nrt::close_inner(client));
    block_on_net(nrt::close_inner(router));
  }

  std::size_t faces() const { return nrt::gateway(router).tables()->tables.read()->data.faces.size(); }
  bool has_face_of(const protocol::QurelIdProto& qid) const {
    auto tables = nrt::gateway(router).tables()->tables.read();
    return std::any_of(tables->data.faces.begin(), tables->data.faces.end(),
                       [&](const auto& entry) { return !entry.second->is_local && entry.second->qid == qid; });
  }
};

void churn(benchmark::State& state, bool peers, int declarations) {
  Churn node(peers, declarations);
  nrt::RuntimeTransportEventHandler handler;
  handler.set_runtime(node.router.downgrade());
  const QResult<transport::TransportPeer> peer = node.at_router->get_peer();
  if (!peer) {
    state.SkipWithError("no peer description");
    return;
  }
  // The handler really makes a face for the transport (and closed really removes it).
  {
    auto session = handler.new_unicast(*peer, *node.at_router);
    if (!session || node.faces() != node.faces_before + 1) {
      state.SkipWithError("new_unicast made no face");
      return;
    }
    (*session)->closed();
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration longest_new{};
  Clock::duration longest_close{};
  // A reader of the tables, as the data path takes them, beside the churn.
  std::atomic<bool> churning{true};
  Clock::duration longest_read_wait{};
  std::thread reader([&] {
    auto& tables = nrt::gateway(node.router).tables()->tables;
    while (churning.load(std::memory_order_relaxed)) {
      const Clock::time_point t0 = Clock::now();
      { auto read = tables.read(); }
      longest_read_wait = std::max(longest_read_wait, Clock::now() - t0);
      std::this_thread::yield();
    }
  });
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    auto session = handler.new_unicast(*peer, *node.at_router);
    const Clock::time_point t1 = Clock::now();
    if (!session) {
      state.SkipWithError(session.error().message().c_str());
      return;
    }
    (*session)->closed();
    const Clock::time_point t2 = Clock::now();
    longest_new = std::max(longest_new, t1 - t0);
    longest_close = std::max(longest_close, t2 - t1);
  }
  churning = false;
  reader.join();
  // Every face made was closed again: churn leaves the tables as it found them.
  if (node.faces() != node.faces_before) state.SkipWithError("faces were left behind");
  using Ms = std::chrono::duration<double, std::milli>;
  state.counters["longest new_unicast ms"] = Ms(longest_new).count();
  state.counters["longest closed ms"] = Ms(longest_close).count();
  state.counters["longest read wait ms"] = Ms(longest_read_wait).count();
  state.counters["faces/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  // A client's face on a router: the client asks for declarations with an interest of its own,
  // so a creation replays nothing.
  add("router/client face created and closed, 1000 declarations", [](benchmark::State& s) { churn(s, false, 1000); });
  add("anchor/client face created and closed, no declarations", [](benchmark::State& s) { churn(s, false, 0); });
  compare("client face churn on a router, 1000 declarations / none", "router/client face created and closed, 1000 declarations",
          "anchor/client face created and closed, no declarations", Compare::Cost);
  // A peer's face on a peer: the creation sends the node's subscribers to the new face.
  add("peer/peer face created and closed, 1000 declarations", [](benchmark::State& s) { churn(s, true, 1000); });
  add("anchor/peer face created and closed, no declarations", [](benchmark::State& s) { churn(s, true, 0); });
  compare("peer face churn, 1000 declarations / none (target: <= 5 ms per creation, see counters)",
          "peer/peer face created and closed, 1000 declarations", "anchor/peer face created and closed, no declarations",
          Compare::Cost);
  return true;
}();

}  // namespace
