// node_peer: one node's transport manager in a process of its own, for the tests and
// benchmarks that need the far end of a transport in another process.
//
//   node_peer CONFIG.json5 [RUNTIME]
//
// RUNTIME, when given, sizes the runtime pools as the QUREL_RUNTIME variable does (it is set
// to it before any pool starts), e.g. "(rx: (threads: 1))". Reads the configuration file with Config::from_json5, builds the manager from it and
// listens on every endpoint of listen/endpoints for the node's mode. Then it prints, one line
// each, flushed at once:
//   "locator <locator>"   for each listener (what a peer opens a transport to),
//   "ready"               once every listener runs,
//   "open <id>"           when a transport with the peer of node id <id> is established,
//   "closed <id>"         when that transport ends.
// What it does with a received message depends on the first byte of its Push payload:
//   'E'  the message goes back as it came (same priority, reliability and payload);
//   'A'  answered with a Push whose 8-byte payload is the count of messages received from
//        that peer so far, this one included (little-endian), at the message's QoS;
//   else counted only.
// Messages of one priority and reliability arrive in order, so an 'A' sent last answers for
// the whole burst before it: a sender measures throughput without an answer per message.
// The program ends, closing its manager, when its stdin reaches the end; it also dies with
// its parent (PR_SET_PDEATHSIG), so a stopped or forgotten child never outlives the test.
// Exit status: 0 after a clean end, 1 when the configuration, the manager or a listener
// fails (the reason on stderr).
#include <qurel/buffers/qbuf.hpp>
#include <qurel/config/config.hpp>
#include <qurel/message/push.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/child_side.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace qurel;

// Lines come from the transports' threads.
using test_support::say;

// The first payload byte of a Push carrying a Put, or 0.
std::uint8_t first_payload_byte(const message::NetworkMessage& msg) {
  const auto* push = std::get_if<message::Push>(&msg.body);
  if (push == nullptr) return 0;
  const auto* put = std::get_if<message::Put>(&push->payload);
  if (put == nullptr) return 0;
  for (const buffers::QSlice& slice : put->payload.slices()) {
    if (!slice.empty()) return slice.data()[0];
  }
  return 0;
}

// A Push on the same key expression and QoS as `to`, whose payload is `count` (8 bytes LE).
message::NetworkMessage count_answer(const message::NetworkMessage& to, std::uint64_t count) {
  const auto& push = std::get<message::Push>(to.body);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
  message::Put put;
  put.payload = buffers::QBuf::copy_of(bytes);
  message::Push answer{push.wire_expr, push.ext_qos, std::nullopt, message::NodeIdType{}, std::move(put)};
  return message::NetworkMessage{std::move(answer), to.reliability};
}

class PeerHandler final : public transport::TransportPeerEventHandler {
 public:
  PeerHandler(transport::TransportUnicast transport, std::string peer)
      : transport_(std::move(transport)), peer_(std::move(peer)) {}

  QResult<void> handle_message(message::NetworkMessage msg) override {
    const std::uint64_t count = received_.fetch_add(1) + 1;
    switch (first_payload_byte(msg)) {
      case 'E':
        (void)transport_.schedule(msg);
        break;
      case 'A': {
        message::NetworkMessage answer = count_answer(msg, count);
        (void)transport_.schedule(answer);
        break;
      }
      default:
        break;
    }
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override { say("closed " + peer_); }

 private:
  transport::TransportUnicast transport_;
  const std::string peer_;
  std::atomic<std::uint64_t> received_{0};
};

class EventHandler final : public transport::TransportEventHandler {
 public:
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer& peer, const transport::TransportUnicast& transport) override {
    const std::string id = fmt::format("{}", peer.qid);
    say("open " + id);
    return std::make_shared<PeerHandler>(transport, id);
  }
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast&) override {
    return std::unexpected(QERR("node_peer has no multicast transports"));
  }
};

int fail(const std::string& what) {
  std::cerr << "node_peer: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!test_support::die_with_parent()) return 1;
  if (argc != 2 && argc != 3) return fail("usage: node_peer CONFIG.json5 [RUNTIME]");
  // Still the only thread: no pool has started yet.
  if (argc == 3 && ::setenv("QUREL_RUNTIME", argv[2], 1) != 0) return fail("cannot set QUREL_RUNTIME");

  std::string unread;
  const std::optional<std::string> text = test_support::read_file(argv[1], unread);
  if (!text) return fail(unread);
  QResult<config::Config> parsed = config::Config::from_json5(*text);
  if (!parsed) return fail(fmt::format("{}: {}", argv[1], parsed.error()));
  const config::ExpandedConfig config = std::move(*parsed).expanded();

  QResult<transport::TransportManagerBuilder> builder =
      runtime::block_in_place(runtime::QRuntime::Net, transport::TransportManagerBuilder::from_config(config));
  if (!builder) return fail(fmt::format("{}", builder.error()));
  QResult<transport::TransportManager> manager = std::move(*builder).build(std::make_shared<EventHandler>());
  if (!manager) return fail(fmt::format("{}", manager.error()));

  const std::vector<protocol::EndPoint> endpoints =
      config::for_mode(config->listen.endpoints, config.mode()).value_or(std::vector<protocol::EndPoint>{});
  int status = 0;
  for (const protocol::EndPoint& endpoint : endpoints) {
    QResult<protocol::Locator> locator = runtime::block_in_place(runtime::QRuntime::Net, manager->add_listener(endpoint));
    if (!locator) {
      status = fail(fmt::format("{}", locator.error()));
      break;
    }
    say(fmt::format("locator {}", *locator));
  }
  if (status == 0) {
    say("ready");
    // Any input is ignored; the end of it is the request to finish.
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
  }
  runtime::block_in_place(runtime::QRuntime::Net, manager->close());
  return status;
}
