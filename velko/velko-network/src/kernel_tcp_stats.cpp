#include <velko/network/kernel_tcp_stats.hpp>
#include <velko/network/tcp_stats.hpp>

#include "arith.hpp"

#include <qurel/log/log.hpp>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace velko::network::kernel_tcp_stats {

namespace {

constexpr std::string_view kLog = "velko_network::kernel_tcp_stats";

// Linux keeps 15 characters of a thread's name: "kernel-tcp-stats" loses its last "s".
constexpr const char* kThreadName = "kernel-tcp-stat";

// Hexadecimal as the kernel's columns are read: an optional "+", upper- or lower-case digits,
// nothing else, and a value that fits 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "host:port" or "[v6]:port" (brackets removed); nothing when the port is missing or
// not a number.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return std::pair{std::string(host), number};
}

void append_hex_byte(std::string& out, std::uint8_t byte) { fmt::format_to(std::back_inserter(out), "{:02X}", byte); }

}  // namespace

void StopFlag::request() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
}

bool StopFlag::wait_for(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, period, [this] { return stop_.load(); });
}

KernelTcpStatsHandle::KernelTcpStatsHandle(std::shared_ptr<StopFlag> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

KernelTcpStatsHandle& KernelTcpStatsHandle::operator=(KernelTcpStatsHandle&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

KernelTcpStatsHandle::~KernelTcpStatsHandle() { stop_and_join(); }

void KernelTcpStatsHandle::stop() && { stop_and_join(); }

void KernelTcpStatsHandle::stop_and_join() {
  if (stop_) stop_->request();
  if (thread_.joinable()) thread_.join();
}

qurel::QResult<KernelTcpStatsHandle> spawn_cancellable(std::string router_url) {
  auto stop = std::make_shared<StopFlag>();
  try {
    std::thread thread([url = std::move(router_url), stop]() mutable {
      (void)::pthread_setname_np(::pthread_self(), kThreadName);
      spawn_worker(std::move(url), std::move(stop));
    });
    return KernelTcpStatsHandle(std::move(stop), std::move(thread));
  } catch (const std::system_error&) {
    return std::unexpected(qurel::QError("failed to spawn kernel_tcp_stats thread"));
  }
}

std::optional<qurel::links::SocketAddr> resolve_router(std::string_view url) {
  if (const std::size_t slash = url.find('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  // Endpoint metadata ("?...") and configuration ("#...") are not part of the address.
  if (const std::size_t cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  const auto host_port = split_host_port(url);
  if (!host_port) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_port->first.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<qurel::links::SocketAddr> out;
  if (found->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    out = qurel::links::SocketAddr{boost::asio::ip::address_v4(bytes), host_port->second};
  } else if (found->ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    out = qurel::links::SocketAddr{boost::asio::ip::address_v6(bytes, in6->sin6_scope_id), host_port->second};
  }
  ::freeaddrinfo(found);
  return out;
}

std::string peer_hex_for(const qurel::links::SocketAddr& peer) {
  std::string out;
  out.reserve(37);
  if (peer.ip.is_v4()) {
    // The kernel prints the address as one 32-bit word in host (little-endian) order.
    const auto bytes = peer.ip.to_v4().to_bytes();
    for (std::size_t i = bytes.size(); i-- > 0;) append_hex_byte(out, bytes[i]);
  } else {
    // Four 32-bit words, each in host order.
    const auto bytes = peer.ip.to_v6().to_bytes();
    for (std::size_t group = 0; group < 4; ++group) {
      for (std::size_t i = 4; i-- > 0;) append_hex_byte(out, bytes[group * 4 + i]);
    }
  }
  fmt::format_to(std::back_inserter(out), ":{:04X}", peer.port);
  return out;
}

SocketState read_socket_state_sync(const std::string& table_path, std::string_view peer_hex) {
  std::ifstream file(table_path);
  if (!file) return {};
  std::stringstream whole;
  whole << file.rdbuf();
  if (file.bad()) return {};
  const std::string text = whole.str();

  // Columns: 0 slot, 1 local address, 2 remote address, 3 state, 4 "tx:rx" queues, 5 timer,
  // 6 retransmits.
  constexpr std::string_view kBlanks = " \t\r\f";
  SocketState state;
  // The kernel writes the table in several reads while connections come and go, so one
  // connection can be listed twice; the local address tells its rows apart (the remote one is
  // the peer's in all of them).
  std::vector<std::string_view> counted;
  std::array<std::string_view, 7> columns;
  std::string_view rest(text);
  rest.remove_prefix(std::min(rest.find('\n'), rest.size()));  // the header line
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the newline
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size());

    std::size_t count = 0;
    for (std::size_t begin = line.find_first_not_of(kBlanks); begin != std::string_view::npos && count < columns.size();
         begin = line.find_first_not_of(kBlanks, begin)) {
      const std::size_t end = std::min(line.find_first_of(kBlanks, begin), line.size());
      columns[count++] = line.substr(begin, end - begin);
      begin = end;
    }
    if (count < columns.size() || columns[2] != peer_hex || columns[3] != "01") continue;
    const std::size_t colon = columns[4].find(':');
    if (colon == std::string_view::npos) continue;
    const auto tx_queue = parse_hex(columns[4].substr(0, colon));
    const auto retransmits = parse_hex(columns[6]);
    if (!tx_queue || !retransmits) continue;
    if (std::find(counted.begin(), counted.end(), columns[1]) != counted.end()) continue;
    counted.push_back(columns[1]);
    state.tx_queue = saturating_add(state.tx_queue, *tx_queue);
    state.retransmits = saturating_add(state.retransmits, *retransmits);
    ++state.rows;
  }
  return state;
}

void spawn_worker(std::string router_url, std::shared_ptr<StopFlag> stop) {
  const std::optional<qurel::links::SocketAddr> router = resolve_router(router_url);
  if (!router) {
    QLOG(warn, kLog, "kernel_tcp_stats: could not resolve router URL '{}', poller disabled", router_url);
    return;
  }
  const std::string table = router->is_ipv6() ? "/proc/net/tcp6" : "/proc/net/tcp";
  const std::string peer = peer_hex_for(*router);
  QLOG(info, kLog, "kernel_tcp_stats: polling {} every {}ms for peer {} ({}) on dedicated thread", table,
       POLL_PERIOD.count(), *router, peer);
  auto last_log = std::chrono::steady_clock::now();
  std::uint64_t last_logged_queue = 1;
  while (!stop->requested()) {
    if (stop->wait_for(POLL_PERIOD)) break;
    const SocketState state = read_socket_state_sync(table, peer);
    tcp_stats::KERNEL_TX_QUEUE_BYTES.store(state.tx_queue, std::memory_order_relaxed);
    tcp_stats::KERNEL_RETRANSMITS.store(state.retransmits, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_log >= std::chrono::seconds(2) && !(last_logged_queue == 0 && state.tx_queue == 0)) {
      QLOG(info, kLog, "kernel_tcp_stats: rows={} tx_queue={} bytes retrans={}", state.rows, state.tx_queue,
           state.retransmits);
      last_log = now;
      last_logged_queue = state.tx_queue;
    }
  }
}

}  // namespace velko::network::kernel_tcp_stats
