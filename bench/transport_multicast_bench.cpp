// Messages and datagrams per second from one multicast transport to one receiving node on the
// same group, against a bare UDP multicast link that writes one message per datagram (the
// baseline, in the same run). Each iteration sends 64 messages of 64 B or 1 KiB and ends
// when the receiver has them all: the transport side counts messages at the receiving node's
// peer handler, the baseline counts datagrams on a plain socket in the group (which also
// gives the transport side's datagrams per second). A message lost on the way shows up in
// the "lost" counter instead of stalling the run, and a message the sending pipeline refuses
// (no free batch within the wait) in the "refused" counter.
// Run it as root through io/qurel-links/qurel-link-udp/tests-multicast/run_in_netns.sh: the
// group traffic must stay inside a namespace whose only interface is the loopback one, so
// every case refuses to run elsewhere.
#include "support/counting_peer.hpp"
#include "support/ratio.hpp"

#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/config/config.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/links/net.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;
using namespace std::chrono_literals;
using transport_test::block_on_net;

constexpr std::uint32_t kMessagesPerIteration = 64;
constexpr const char* kGroupAddress = "224.0.0.224";
constexpr auto kLostAfter = 200ms;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

bool only_loopback() {
  const auto interfaces = links::net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

// Waits until `counter` reaches `target` or stops moving for kLostAfter; what is missing then.
std::uint64_t wait_count(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  std::uint64_t seen = counter.load();
  auto quiet_since = std::chrono::steady_clock::now();
  while (seen < target) {
    std::this_thread::yield();
    const std::uint64_t now = counter.load();
    if (now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > kLostAfter) {
      return target - seen;
    }
  }
  return 0;
}

// A plain socket in the group that counts the datagrams it reads, on a thread of its own.
class DatagramCounter {
 public:
  explicit DatagramCounter(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const int buffer = 4 << 20;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(port);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = ::inet_addr(kGroupAddress);
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    check(fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0,
          "group socket");
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> datagram(65536);
      while (!stop_.load()) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20) != 1) continue;
        if (::recv(fd_, datagram.data(), datagram.size(), 0) > 0) count.fetch_add(1);
      }
    });
  }
  ~DatagramCounter() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  std::atomic<std::uint64_t> count{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Hands the one counting handler to every peer of every group.
class CountingGroup final : public transport::TransportMulticastEventHandler {
 public:
  explicit CountingGroup(std::shared_ptr<CountingPeer> peer) : peer_(std::move(peer)) {}
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_peer(const transport::TransportPeer&) override {
    return peer_;
  }
  void closed() override {}

 private:
  std::shared_ptr<CountingPeer> peer_;
};

class CountingNode final : public transport::TransportEventHandler {
 public:
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(const transport::TransportPeer&,
                                                                             const transport::TransportUnicast&) override {
    return std::unexpected(QError("multicast only"));
  }
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast&) override {
    return std::make_shared<CountingGroup>(peer);
  }

  // Counts the messages of every peer.
  std::shared_ptr<CountingPeer> peer = std::make_shared<CountingPeer>();
};

transport::TransportManager node(std::shared_ptr<transport::TransportEventHandler> handler) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  c.transport.multicast.join_interval = 100;
  // A message waits for a free batch (up to 1 s) rather than being dropped after 1 ms.
  c.transport.link.tx.queue.congestion_control.drop.wait_before_drop = 1'000'000;
  const config::ExpandedConfig expanded = std::move(c).expanded();
  auto builder = block_on_net(transport::TransportManagerBuilder::from_config(expanded)).value();
  builder.values().accept_links = false;
  return std::move(builder).build(std::move(handler)).value();
}

// A free UDP port for the group.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t len = sizeof at;
  check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0,
        "free port");
  ::close(fd);
  return ntohs(at.sin_port);
}

protocol::EndPoint group_endpoint(std::uint16_t port) {
  return protocol::EndPoint::from_str(fmt::format("udp/{}:{}", kGroupAddress, port)).value();
}

message::NetworkMessage payload_message(std::size_t size) {
  return transport_test::push(size, protocol::Reliability::Reliable, message::QoSType::default_qos());
}

// `missing`: messages sent but never received, and messages never sent.
void report(benchmark::State& state, std::uint64_t datagrams, std::uint64_t lost, std::uint64_t missing = 0) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessagesPerIteration);
  state.counters["msgs/s"] = benchmark::Counter(
      static_cast<double>(static_cast<std::uint64_t>(state.iterations()) * kMessagesPerIteration - lost - missing),
      benchmark::Counter::kIsRate);
  state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost);
}

void transport_sender(benchmark::State& state, std::size_t size) {
  if (!only_loopback()) {
    state.SkipWithError("run through run_in_netns.sh (a namespace with only the loopback interface)");
    return;
  }
  const std::uint16_t port = free_port();
  const protocol::EndPoint endpoint = group_endpoint(port);
  auto receiving = std::make_shared<CountingNode>();
  const transport::TransportManager receiver = node(receiving);
  const transport::TransportManager sender = node(std::make_shared<CountingNode>());
  const transport::TransportMulticast receiver_group =
      block_on_net(receiver.open_transport_multicast(endpoint)).value();
  const transport::TransportMulticast sender_group = block_on_net(sender.open_transport_multicast(endpoint)).value();
  DatagramCounter datagrams(port);
  // The receiver knows the sender once its first Join arrived.
  for (int i = 0; i < 500 && receiver_group.get_peers().value_or(std::vector<transport::TransportPeer>{}).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  check(!receiver_group.get_peers().value().empty(), "the receiver never learnt the sender");

  message::NetworkMessage msg = payload_message(size);
  std::uint64_t lost = 0;
  std::uint64_t refused = 0;
  const std::uint64_t datagrams_before = datagrams.count.load();
  for (auto _ : state) {
    std::uint64_t target = receiving->peer->count.load();
    for (std::uint32_t i = 0; i < kMessagesPerIteration; ++i) {
      const QResult<bool> queued = sender_group.schedule(msg);
      if (!queued) throw std::runtime_error(queued.error().message());
      // A message the pipeline refuses (no free batch within the wait) is counted, not fatal.
      if (*queued) {
        ++target;
      } else {
        ++refused;
      }
    }
    lost += wait_count(receiving->peer->count, target);
  }
  state.counters["refused"] = static_cast<double>(refused);
  report(state, datagrams.count.load() - datagrams_before, lost, refused);
  block_on_net(sender.close());
  block_on_net(receiver.close());
}

// The same messages, one per datagram as a Frame, written by a bare group link.
void bare_sender(benchmark::State& state, std::size_t size) {
  if (!only_loopback()) {
    state.SkipWithError("run through run_in_netns.sh (a namespace with only the loopback interface)");
    return;
  }
  const std::uint16_t port = free_port();
  const protocol::EndPoint endpoint = group_endpoint(port);
  const links::LinkManagerMulticast manager = links::LinkManagerBuilderMulticast::make(links::LinkKind::Udp).value();
  const links::LinkMulticast link = block_on_net(manager->new_link(endpoint)).value();
  DatagramCounter datagrams(port);

  std::vector<std::uint8_t> datagram;
  {
    buffers::VecWriter writer(datagram);
    const message::TransportMessage frame{message::Frame{protocol::Reliability::Reliable, 0, protocol::Priority::Data,
                                                         {payload_message(size)}}};
    check(codec::write_transport_message(writer, frame).has_value(), "encode");
  }
  std::uint64_t lost = 0;
  for (auto _ : state) {
    const std::uint64_t target = datagrams.count.load() + kMessagesPerIteration;
    const QResult<void> written = block_on_net([](links::LinkMulticast link, const std::vector<std::uint8_t>& bytes)
                                                   -> asio::awaitable<QResult<void>> {
      for (std::uint32_t i = 0; i < kMessagesPerIteration; ++i) {
        QResult<void> one = co_await link->write_all(bytes);
        if (!one) co_return one;
      }
      co_return QResult<void>{};
    }(link, datagram));
    check(written.has_value(), "write");
    lost += wait_count(datagrams.count, target);
  }
  report(state, static_cast<std::uint64_t>(state.iterations()) * kMessagesPerIteration - lost, lost);
  (void)block_on_net(link->close());
}

const bool registered = [] {
  for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
    const std::string tag = size == 64 ? "64B" : "1KiB";
    const std::string project = "multicast_transport/" + tag;
    const std::string anchor = "bare_multicast_link/" + tag;
    add(project, [size](benchmark::State& state) { transport_sender(state, size); });
    add(anchor, [size](benchmark::State& state) { bare_sender(state, size); });
    compare("multicast transport / bare multicast link, messages, " + tag, project, anchor, Compare::Rate);
  }
  return true;
}();

}  // namespace
