#include <velko/network/kernel_tcp_stats.hpp>
#include <velko/network/tcp_stats.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qurel::links::SocketAddr;
using qurel::test_support::eventually;
using velko::network::kernel_tcp_stats::peer_hex_for;
using velko::network::kernel_tcp_stats::read_socket_state_sync;
using velko::network::kernel_tcp_stats::resolve_router;
using velko::network::kernel_tcp_stats::SocketState;
using velko::network::kernel_tcp_stats::spawn_cancellable;
using velko::network::kernel_tcp_stats::spawn_worker;
using velko::network::kernel_tcp_stats::StopFlag;
namespace tcp_stats = velko::network::tcp_stats;

SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr{boost::asio::ip::make_address(ip), port}; }

TEST(KernelTcpStats, PeerTextIsTheKernelsByteOrder) {
  EXPECT_EQ(peer_hex_for(addr("10.0.0.5", 443)), "0500000A:01BB");
  EXPECT_EQ(peer_hex_for(addr("127.0.0.1", 7447)), "0100007F:1D17");
  EXPECT_EQ(peer_hex_for(addr("::1", 7447)), "00000000000000000000000001000000:1D17");
  EXPECT_EQ(peer_hex_for(addr("2001:db8::a:1", 65535)), "B80D0120000000000000000001000A00:FFFF");
}

TEST(KernelTcpStats, ResolvesTheRouterPartOfAnEndpoint) {
  struct Row {
    const char* url;
    std::optional<SocketAddr> want;
  };
  const Row rows[] = {
      {"tls/198.51.100.7:7443", addr("198.51.100.7", 7443)},
      {"tls/127.0.0.1:7447?x=1", addr("127.0.0.1", 7447)},
      {"quic/127.0.0.1:7447?a=1;b=2#iface=lo", addr("127.0.0.1", 7447)},
      {"tcp/[::1]:7447", addr("::1", 7447)},
      {"198.51.100.7:80", addr("198.51.100.7", 80)},
      {"tls/not a host", std::nullopt},
      {"tls/127.0.0.1", std::nullopt},
      {"tls/127.0.0.1:", std::nullopt},
      {"tls/127.0.0.1:70000", std::nullopt},
      {"tls/127.0.0.1:7447x", std::nullopt},
      {"tls/[::1]7447", std::nullopt},
      {"tls/:7447", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(resolve_router(r.url), r.want) << r.url;
}

TEST(KernelTcpStats, UnresolvableRouterDisablesOnlyThePoller) {
  qurel::log::CaptureSink logs;
  // Returns at once on the calling thread: nothing to poll.
  spawn_worker("tls/not a host", std::make_shared<StopFlag>());
  EXPECT_TRUE(logs.contains("kernel_tcp_stats: could not resolve router URL 'tls/not a host', poller disabled"));
}

class KernelTable : public ::testing::Test {
 protected:
  std::string write(const std::string& rows) {
    const std::string path = (dir_ / "tcp").string();
    std::ofstream(path) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n" << rows;
    return path;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_ = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velko-ktcp-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
};

TEST_F(KernelTable, SumsTheEstablishedRowsToThePeer) {
  const std::string peer = "0100007F:1D17";
  struct Row {
    const char* name;
    std::string rows;
    SocketState want;
  };
  const Row rows[] = {
      {"two established rows",
       "   0: 0100007F:A000 0100007F:1D17 01 00000010:00000000 00:00000000 00000002  1000 0 1\n"
       "   1: 0100007F:A001 0100007F:1D17 01 00000020:00000005 00:00000000 00000003  1000 0 2\n",
       {0x30, 5, 2}},
      {"other states and peers ignored",
       "   0: 0100007F:A000 0100007F:1D17 06 00000100:00000000 00:00000000 00000001\n"
       "   1: 0100007F:1D17 00000000:0000 0A 00000100:00000000 00:00000000 00000001\n"
       "   2: 0100007F:A002 0200007F:1D17 01 00000100:00000000 00:00000000 00000001\n"
       "   3: 0100007F:A003 0100007F:1D18 01 00000100:00000000 00:00000000 00000001\n"
       "   4: 0100007F:A004 0100007f:1D17 01 00000100:00000000 00:00000000 00000001\n",
       {0, 0, 0}},
      {"plus sign and lower-case digits",
       "   0: 0100007F:A000 0100007F:1D17 01 +1F:0 00:00000000 0000000a\n"
       "   1: 0100007F:A001 0100007F:1D17 01 00000a0b:0 00:00000000 +B\n",
       {0x1F + 0xA0B, 0xA + 0xB, 2}},
      {"malformed rows skipped whole",
       "   0: 0100007F:A000 0100007F:1D17 01 00000010 00:00000000 00000002\n"
       "   1: 0100007F:A001 0100007F:1D17 01 0000zz10:0 00:00000000 00000002\n"
       "   2: 0100007F:A002 0100007F:1D17 01 00000010:0 00:00000000 -2\n"
       "   3: 0100007F:A003 0100007F:1D17 01 :0 00:00000000 2\n"
       "   4: 0100007F:A004 0100007F:1D17 01 00000010:0 00:00000000 +\n"
       "   5: 0100007F:A005 0100007F:1D17 01 10000000000000000:0 00:00000000 2\n"
       "   6: 0100007F:A006 0100007F:1D17 01 00000010:0 00:00000000\n"
       "   7: 0100007F:A007 0100007F:1D17\n"
       "\n"
       "   8: 0100007F:A008 0100007F:1D17 01 00000001:0 00:00000000 00000001\n",
       {1, 1, 1}},
      {"sums saturate",
       "   0: 0100007F:A000 0100007F:1D17 01 FFFFFFFFFFFFFFFF:0 00:00000000 FFFFFFFFFFFFFFFF\n"
       "   1: 0100007F:A001 0100007F:1D17 01 00000002:0 00:00000000 00000002\n",
       {UINT64_MAX, UINT64_MAX, 2}},
      {"a connection listed twice (the table changed while it was read) counts once",
       "   0: 0100007F:A000 0100007F:1D17 01 00000010:00000000 00:00000000 00000002\n"
       "   1: 0100007F:A001 0100007F:1D17 01 00000020:00000000 00:00000000 00000003\n"
       "   2: 0100007F:A000 0100007F:1D17 01 00000010:00000000 00:00000000 00000002\n",
       {0x30, 5, 2}},
      {"tabs and a missing final newline",
       "\t0:\t0100007F:A000\t0100007F:1D17\t01\t00000004:0\t00:0\t1",
       {4, 1, 1}},
  };
  for (const Row& r : rows) EXPECT_EQ(read_socket_state_sync(write(r.rows), peer), r.want) << r.name;
}

TEST_F(KernelTable, UnreadableTableGivesZeros) {
  EXPECT_EQ(read_socket_state_sync("/nonexistent/velko/tcp", "0100007F:1D17"), SocketState{});
  EXPECT_EQ(read_socket_state_sync(std::filesystem::temp_directory_path().string(), "0100007F:1D17"), SocketState{});
}

// A TCP connection on loopback whose receiver never reads, so the sender's queue fills.
class StalledConnection {
 public:
  StalledConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server_ = ::accept(listener_, nullptr, nullptr);
    ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(64 * 1024, 'x');
    while (::send(client_, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  ~StalledConnection() {
    ::close(client_);
    ::close(server_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  std::uint16_t port_ = 0;
};

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

bool has_thread(const char* name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(KernelTcpStatsPoller, ReportsTheQueueOfAStalledConnectionToTheRouter) {
  StalledConnection connection;
  const std::string peer = peer_hex_for(addr("127.0.0.1", connection.port()));
  const SocketState direct = read_socket_state_sync("/proc/net/tcp", peer);
  EXPECT_EQ(direct.rows, 1u);
  EXPECT_GT(direct.tx_queue, 0u);

  tcp_stats::KERNEL_TX_QUEUE_BYTES.store(0);
  auto handle = spawn_cancellable("tls/127.0.0.1:" + std::to_string(connection.port()) + "?x=1");
  ASSERT_TRUE(handle.has_value());
  // The first poll is 50 ms away; the limit only bounds a failure.
  eventually([] { return tcp_stats::KERNEL_TX_QUEUE_BYTES.load() > 0; }, 20s);
  EXPECT_GT(tcp_stats::KERNEL_TX_QUEUE_BYTES.load(), 0u);
  EXPECT_TRUE(has_thread("kernel-tcp-stat"));

  // A stop wakes the poller out of its wait instead of letting it finish its period.
  const auto before = std::chrono::steady_clock::now();
  std::move(*handle).stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // A joined thread has ended, but the kernel may list it under /proc a little longer (it is
  // reaped after it wakes the joiner): wait for it to go; the limit only bounds a failure.
  eventually([] { return !has_thread("kernel-tcp-stat"); }, 10s);
  EXPECT_FALSE(has_thread("kernel-tcp-stat"));
}

}  // namespace
