// Admission under a hostile source: hundreds of connections from 127.0.0.2 that never finish a
// handshake, held and reopened as the listener drops them, while a peer from 127.0.0.1 opens
// transports to the same listener. One source address holds at most its share of the pending
// handshakes, so the other peer is served at once, over TCP and over the UDP listener.
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qurel::transport_scenarios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport_test::ManagerPair;
using transport_test::ManagerPairRow;

// An InitSyn as a peer that would go on to open a transport sends it.
std::vector<std::uint8_t> init_syn_bytes() {
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  const message::TransportMessage msg{
      message::InitSyn{.qid = protocol::QurelIdProto::rand(), .resolution = protocol::Resolution::from_u8(0x0A)}};
  EXPECT_TRUE(codec::write_transport_message(w, msg).has_value());
  return bytes;
}

// Connections from 127.0.0.2 to `target` that never finish a handshake, on a thread of their
// own until destroyed. Over TCP every other connection sends an InitSyn and the others send
// nothing; each then stays silent, and one the listener closes is opened again at once. Over
// UDP each socket sends an InitSyn, again every 100 ms until an answer comes, then stays
// silent for `hold` (the listener's accept timeout: its handshake is gone by then) and starts
// over.
class HostileSource {
 public:
  HostileSource(bool udp, const std::string& target_ip, std::uint16_t port, std::size_t count,
                std::chrono::milliseconds hold)
      : udp_(udp), count_(count), hold_(hold) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    ::inet_pton(AF_INET, target_ip.c_str(), &target_.sin_addr);
    const std::vector<std::uint8_t> syn = init_syn_bytes();
    if (udp_) {
      init_syn_ = syn;
    } else {
      init_syn_ = {static_cast<std::uint8_t>(syn.size()), static_cast<std::uint8_t>(syn.size() >> 8)};
      init_syn_.insert(init_syn_.end(), syn.begin(), syn.end());
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HostileSource() {
    stop_.store(true);
    thread_.join();
  }
  HostileSource(const HostileSource&) = delete;
  HostileSource& operator=(const HostileSource&) = delete;

  // Connections (TCP) or InitSyns (UDP) made so far.
  std::size_t attempts() const { return attempts_.load(); }
  // Connections the listener closed (TCP), or sockets it answered (UDP).
  std::size_t answered() const { return answered_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool silent = false;
    bool answered = false;
    Clock::time_point sent{};
  };

  int open_socket() const {
    const int fd = ::socket(AF_INET, (udp_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void open(Slot& slot, bool silent) {
    slot = Slot{.fd = open_socket(), .silent = silent};
    if (slot.fd < 0) return;
    ++attempts_;
    if (udp_) {
      send_syn(slot);
      return;
    }
    const int rc = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(slot.fd);
      slot.fd = -1;
    }
  }

  void send_syn(Slot& slot) {
    (void)::sendto(slot.fd, init_syn_.data(), init_syn_.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    slot.sent = Clock::now();
  }

  void run() {
    std::vector<Slot> slots(count_);
    for (std::size_t i = 0; i < slots.size(); ++i) open(slots[i], i % 2 == 1);
    std::vector<pollfd> polled(slots.size());
    std::vector<std::uint8_t> scratch(65536);
    while (!stop_.load()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].fd < 0) open(slots[i], i % 2 == 1);
        // A TCP connection writes its InitSyn once it is up (it asks to hear that it is).
        const bool to_write = !udp_ && !slots[i].silent && slots[i].sent == Clock::time_point{};
        polled[i] =
            pollfd{.fd = slots[i].fd, .events = static_cast<short>(POLLIN | (to_write ? POLLOUT : 0)), .revents = 0};
      }
      if (::poll(polled.data(), polled.size(), 20) < 0 && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.fd < 0) continue;
        const short events = polled[i].revents;
        if (udp_) {
          if ((events & POLLIN) != 0 && ::recv(slot.fd, scratch.data(), scratch.size(), 0) > 0 && !slot.answered) {
            slot.answered = true;
            ++answered_;
          }
          if (slot.answered ? now - slot.sent >= hold_ : now - slot.sent >= 100ms) {
            slot.answered = false;
            ++attempts_;
            send_syn(slot);
          }
          continue;
        }
        if ((events & POLLOUT) != 0 && (events & (POLLERR | POLLHUP)) == 0) {
          (void)::send(slot.fd, init_syn_.data(), init_syn_.size(), MSG_NOSIGNAL);
          slot.sent = now;
        }
        if ((events & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        // An InitAck is read and ignored; the end of the stream, or an error, means closed.
        const ssize_t n = ::recv(slot.fd, scratch.data(), scratch.size(), 0);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
        ::close(slot.fd);
        slot.fd = -1;
        ++answered_;
      }
    }
    for (const Slot& slot : slots) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }

  const bool udp_;
  const std::size_t count_;
  const std::chrono::milliseconds hold_;
  sockaddr_in target_{};
  std::vector<std::uint8_t> init_syn_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> attempts_{0};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

struct AdmissionRow {
  std::string name;
  std::string listen;
  bool udp;
  // The listener's accept timeout, which is how long each held handshake keeps its place. It is
  // longer than the opening side's open timeout (10 s), so a listener that made the other peer
  // wait for a held place would fail its open rather than merely slow it: no clock is read.
  // The UDP row's is no longer than that needs, since its held handshakes end only there (the
  // manager's close waits for them).
  std::chrono::milliseconds accept_timeout = 60s;
};

void PrintTo(const AdmissionRow& row, std::ostream* out) { *out << row.name; }

class Admission : public ::testing::TestWithParam<AdmissionRow> {};

TEST_P(Admission, OneAddressHoldingSilentHandshakesLocksNoOtherPeerOut) {
  log::CaptureSink log;
  const AdmissionRow& row = GetParam();
  const auto timeout = static_cast<std::uint64_t>(row.accept_timeout.count());
  auto made = ManagerPair::create(ManagerPairRow{
      .name = row.name,
      .listen_endpoint = row.listen,
      .configure = [timeout](config::Config& c, transport_test::Side side, const std::filesystem::path&) {
        if (side == transport_test::Side::Listener) c.transport.unicast.accept_timeout = timeout;
      }});
  ASSERT_TRUE(made.has_value()) << made.error();
  ManagerPair& pair = **made;
  const std::string address(pair.locator().address());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));

  HostileSource hostile(row.udp, "127.0.0.1", port, 200, row.accept_timeout);
  // Every connection made once, and the listener already turning them away or holding them.
  ASSERT_TRUE(transport_test::eventually([&] { return hostile.attempts() >= 200 && hostile.answered() >= 10; }));

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const QResult<transport::TransportUnicast> opened = pair.open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const QResult<void> closed = transport_test::block_on_net(opened->close(message::close_reason::kGeneric));
    ASSERT_TRUE(closed.has_value()) << closed.error();
    ASSERT_TRUE(transport_test::eventually([&] { return pair.a().transports().empty(); }));
  }
  EXPECT_TRUE(
      log.contains("incoming link(s) from 127.0.0.2 since the last report: its share of the pending "
                   "handshakes is full (10 of 100)"));
}

INSTANTIATE_TEST_SUITE_P(Listeners, Admission,
                         ::testing::Values(AdmissionRow{"Tcp", "tcp/127.0.0.1:0", false},
                                           AdmissionRow{"Udp", "udp/127.0.0.1:0", true, 15s}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qurel::transport_scenarios
