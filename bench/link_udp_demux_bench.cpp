// Datagrams per second through a UDP listener against plain receive loops on one socket (a
// thread blocked in recvfrom, or in recvmmsg taking up to 64 at a time). Peers (plain sockets)
// send 256-byte datagrams to the receiver on loopback, 64 per iteration spread over 1 or 16
// peers. Two shapes: lock-step, where the iteration ends when all 64 were read (so each round
// also pays the hand-off of its last datagram), and streamed, where the sender goes on while the
// previous round is still being read and waits only for the one before it (at most 128 unread,
// well inside the receiving socket's buffer). On the listener side the receive loop hands each datagram to its peer's link and one
// reader task per link (on the receive pool, as a transport's) reads them. A datagram lost
// anyway shows up in the "lost" counter instead of stalling the run.
#include "support/completions.hpp"
#include "support/ratio.hpp"

#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/runtime/runtime.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;

constexpr std::size_t kDatagramSize = 256;
constexpr std::uint32_t kDatagramsPerIteration = 64;
constexpr std::size_t kReceiveBuffer = 65536;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  return at;
}

int bound_udp_socket(sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  socklen_t len = sizeof at;
  check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0,
        "udp socket");
  return fd;
}

// The sending peers: plain sockets on the benchmark's thread.
class Peers {
 public:
  Peers(std::size_t count, sockaddr_in to) : to_(to), datagram_(kDatagramSize, 0x5a) {
    for (std::size_t i = 0; i < count; ++i) {
      sockaddr_in any = loopback(0);
      fds_.push_back(bound_udp_socket(any));
    }
  }
  ~Peers() {
    for (const int fd : fds_) ::close(fd);
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::size_t size() const { return fds_.size(); }
  void send_from(std::size_t peer, std::size_t size = kDatagramSize) {
    (void)::sendto(fds_[peer], datagram_.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // kDatagramsPerIteration datagrams, round robin over the peers.
  void send_round() {
    for (std::uint32_t n = 0; n < kDatagramsPerIteration; ++n) send_from(n % fds_.size());
  }

 private:
  sockaddr_in to_;
  std::vector<std::uint8_t> datagram_;
  std::vector<int> fds_;
};

enum class Shape { LockStep, Streamed };

// The benchmark loop: a round of datagrams, then the wait for the reading of this round
// (lock-step) or of the one before (streamed).
void run_rounds(benchmark::State& state, Shape shape, Peers& peers, Completions& read, std::uint32_t already) {
  const std::uint32_t behind = shape == Shape::Streamed ? kDatagramsPerIteration : 0;
  std::uint32_t sent = already;
  std::int64_t lost = 0;
  auto wait_for = [&](std::uint32_t target) {
    if (read.wait_for(target, std::chrono::seconds(1))) return;
    const std::uint32_t got = read.count();
    lost += static_cast<std::int64_t>(target - got);
    sent -= target - got;  // the missing ones are not waited for again
  };
  for (auto _ : state) {
    peers.send_round();
    sent += kDatagramsPerIteration;
    wait_for(sent - behind);
  }
  wait_for(sent);  // the last round, so that a loss there is counted too
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDatagramsPerIteration);
  state.counters["lost"] = static_cast<double>(lost);
}

// A plain loop: one thread, one socket; an empty datagram ends it.
enum class Plain { Recvfrom, Recvmmsg };

void plain_loop(benchmark::State& state, Shape shape, Plain how, std::size_t peer_count) {
  sockaddr_in at = loopback(0);
  const int fd = bound_udp_socket(at);
  Completions read;
  std::thread receiver([&] {
    if (how == Plain::Recvfrom) {
      std::vector<std::uint8_t> buffer(kReceiveBuffer);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        read.add();
      }
    }
    constexpr std::size_t kBatch = 64;
    std::vector<std::uint8_t> buffers(kBatch * kReceiveBuffer);
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<mmsghdr, kBatch> msgs{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * kReceiveBuffer, kReceiveBuffer};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
    for (;;) {
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) return;
      std::uint32_t got = 0;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len == 0) {
          read.add(got);
          return;
        }
        ++got;
      }
      read.add(got);
    }
  });
  {
    Peers peers(peer_count, at);
    run_rounds(state, shape, peers, read, 0);
    peers.send_from(0, 0);  // the end
  }
  receiver.join();
  ::close(fd);
}

asio::awaitable<void> read_datagrams(links::LinkUnicast link, Completions& read) {
  std::vector<std::uint8_t> buffer(kDatagramSize);
  for (;;) {
    const QResult<std::size_t> n = co_await link->read(buffer, 0);
    if (!n) co_return;
    read.add();
  }
}

void listener(benchmark::State& state, Shape shape, std::size_t peer_count) {
  using runtime::QRuntime;
  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicastUdp manager(sender);
  const protocol::Locator listened =
      runtime::block_in_place(QRuntime::App,
                              manager.new_listener(protocol::EndPoint::from_str("udp/127.0.0.1:0").value()))
          .value();
  const std::string_view address = listened.address();
  const sockaddr_in at =
      loopback(static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1)))));
  Completions read;
  std::vector<runtime::TaskHandle<void>> readers;
  {
    Peers peers(peer_count, at);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      peers.send_from(i);
      std::optional<links::LinkUnicast> link = runtime::block_in_place(QRuntime::App, receiver.recv());
      check(link.has_value(), "accepted link");
      readers.push_back(runtime::spawn(QRuntime::Rx, read_datagrams(std::move(*link), read)));
    }
    const bool first = read.wait_for(static_cast<std::uint32_t>(peer_count), std::chrono::seconds(1));
    run_rounds(state, shape, peers, read, first ? static_cast<std::uint32_t>(peer_count) : read.count());
  }
  (void)runtime::block_in_place(QRuntime::App, manager.del_listener(listened.to_endpoint()));
  for (auto& reader : readers) reader.abort();
  for (auto& reader : readers) (void)reader.wait();
}

const bool registered = [] {
  for (const Shape shape : {Shape::LockStep, Shape::Streamed}) {
    const std::string suffix = shape == Shape::LockStep ? "/lock-step" : "/streamed";
    for (const std::size_t peers : {std::size_t{1}, std::size_t{16}}) {
      const std::string tag = std::to_string(peers) + (peers == 1 ? " peer" : " peers");
      const std::string project = "udp/listener/" + tag + suffix;
      const std::string recvfrom = "udp/recvfrom/" + tag + suffix;
      const std::string recvmmsg = "udp/recvmmsg/" + tag + suffix;
      add(project, [=](benchmark::State& state) { listener(state, shape, peers); });
      add(recvfrom, [=](benchmark::State& state) { plain_loop(state, shape, Plain::Recvfrom, peers); });
      add(recvmmsg, [=](benchmark::State& state) { plain_loop(state, shape, Plain::Recvmmsg, peers); });
      compare("UDP listener / recvfrom loop, " + tag + suffix, project, recvfrom, Compare::Rate);
      compare("UDP listener / recvmmsg loop, " + tag + suffix, project, recvmmsg, Compare::Rate);
    }
  }
  return true;
}();

}  // namespace
