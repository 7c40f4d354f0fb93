// The universal transport's schedule, ns per call, against the pipeline push it wraps (the
// anchor of each ratio: what schedule adds is choosing the link and reacting to the result).
//  - Fast path: 8 B droppable messages on a transport over TCP loopback whose far end counts
//    them, with the caller path on (the calling thread also writes) and off (the write loop
//    writes). Anchor: the same pushes into a pipeline whose batches a thread gives back at
//    once. "dropped" counts calls that did not queue (the path must stay the fast one).
//  - Drop path: the same message on a congested priority (a link whose batches never come
//    back), which schedule refuses before taking the queue's lock. Anchor: the pipeline push
//    on a congested queue.
#include "support/counting_peer.hpp"
#include "support/ratio.hpp"
#include "support/transports.hpp"

#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;
using namespace qurel::transport;
using message::NetworkMessage;

// 8 bytes, best effort, Drop: droppable, so a congested priority refuses it at once.
NetworkMessage small_message() { return transport_test::push(8, protocol::Reliability::BestEffort); }

void schedule_fast(benchmark::State& state, bool caller_writes) {
  TransportManagerConfig config;
  config.caller_writes = caller_writes;
  auto pair = linked_transports<links::LinkManagerUnicastTcp>("tcp/127.0.0.1:0", std::move(config));
  auto far = std::make_shared<CountingPeer>();
  pair->far().set_callback(far);
  NetworkMessage msg = small_message();
  std::int64_t dropped = 0;
  for (auto _ : state) {
    if (pair->near().schedule(msg).value_or(false) != true) ++dropped;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
}

// A pipeline as a transport without QoS over a streamed link makes it.
std::pair<TransmissionPipelineProducer, TransmissionPipelineConsumer> pipeline(const TransportManagerConfig& config) {
  static const std::vector<TransportPriorityTx> tx = {TransportPriorityTx::create(protocol::Bits::U32).value()};
  return TransmissionPipeline::make(config.pipeline_conf({.mtu = 65535, .is_streamed = true, .is_compression = false}),
                                    tx, false);
}

void push_fast(benchmark::State& state) {
  auto [producer, consumer] = pipeline(TransportManagerConfig{});
  EagerConsumer eager(std::move(consumer));
  NetworkMessage msg = small_message();
  std::int64_t dropped = 0;
  for (auto _ : state) {
    const PushResult pushed = producer.push_network_message(message::NetworkMessageRef(msg));
    if (!pushed || !*pushed) ++dropped;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
}

TransportManagerConfig congested_config() {
  TransportManagerConfig config;
  config.queue_size.fill(1);
  config.wait_before_drop = {std::chrono::microseconds(100), std::chrono::microseconds(100)};
  return config;
}

// Pushes until a push is refused: from then on the queue is congested.
template <class Push>
void congest(Push push) {
  for (int i = 0; i < 100'000; ++i) {
    if (!push()) return;
  }
  throw std::runtime_error("the queue never became congested");
}

void schedule_drop(benchmark::State& state) {
  auto manager = transport_test::make_manager(congested_config());
  auto transport =
      TransportUnicastUniversal::make(manager, transport_test::config_for(transport_test::id("a1"), true, 0), std::nullopt)
          .value();
  // A link whose tasks never start: its one batch per priority never comes back. Its start
  // actions (and with them the pipeline's consumer) are kept; the status is released.
  LinkUnicastWithOpenAck link{TransportLinkUnicast::create(transport_test::memory_link(), {}), std::nullopt,
                              std::nullopt};
  auto added = block_on_app(transport->add_link(std::move(link), 0, std::chrono::seconds(10)));
  require(added.has_value(), "link added");
  added->guard.reset();
  NetworkMessage msg = small_message();
  congest([&] { return transport->schedule(msg).value_or(false); });
  std::int64_t queued = 0;
  for (auto _ : state) {
    if (transport->schedule(msg).value_or(false)) ++queued;
  }
  state.counters["queued"] = static_cast<double>(queued);
  block_on_app(transport->delete_transport());
  (void)manager.tasks->terminate_all(std::chrono::seconds(10));
}

void push_drop(benchmark::State& state) {
  auto [producer, consumer] = pipeline(congested_config());
  NetworkMessage msg = small_message();
  const auto push = [&] {
    const PushResult pushed = producer.push_network_message(message::NetworkMessageRef(msg));
    return pushed && *pushed;
  };
  congest(push);
  std::int64_t queued = 0;
  for (auto _ : state) {
    if (push()) ++queued;
  }
  state.counters["queued"] = static_cast<double>(queued);
}

const bool registered = [] {
  add("schedule/fast/pipeline-push", push_fast);
  for (const bool caller : {true, false}) {
    const std::string name = std::string("schedule/fast/") + (caller ? "caller-writes" : "loop-writes");
    add(name, [caller](benchmark::State& state) { schedule_fast(state, caller); });
    compare(std::string("schedule fast path, ") + (caller ? "caller writes" : "loop writes") + " / push", name,
            "schedule/fast/pipeline-push", Compare::Cost);
  }
  add("schedule/drop/pipeline-push", push_drop);
  add("schedule/drop/congested", schedule_drop);
  compare("schedule drop path / push", "schedule/drop/congested", "schedule/drop/pipeline-push", Compare::Cost);
  return true;
}();

}  // namespace
