#include <velko/media_testing/impair_relay.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/sync/mutex.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include <array>
#include <deque>
#include <map>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velko::media_testing {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Room enough in the kernel for the bursts tests send, so that loopback itself drops nothing.
constexpr int kSocketBuffer = 4 << 20;
// A datagram held for reordering leaves at the latest this long after it was due.
constexpr auto kReorderHoldMax = std::chrono::milliseconds(50);

void enlarge_buffers(udp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

udp::socket open_loopback(asio::io_context& io) {
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) throw std::runtime_error("impair relay: cannot open a UDP socket on 127.0.0.1: " + ec.message());
  enlarge_buffers(socket);
  return socket;
}

struct Shared {
  std::array<Impairment, 2> settings{};
  std::array<DirectionCounters, 2> counters{};
};

}  // namespace

struct ImpairRelay::State {
  // One datagram on its way out.
  struct Waiting {
    Clock::time_point at;
    std::uint64_t order = 0;  // arrival order, for datagrams due at the same instant
    std::vector<char> bytes;
    udp::socket* via = nullptr;
    udp::endpoint to;
  };
  struct Later {
    bool operator()(const Waiting& a, const Waiting& b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };
  struct Held {
    std::uint32_t remaining = 1;
    Clock::time_point deadline;
    Waiting item;
  };
  // One direction's decisions and datagrams; touched on the relay's thread only.
  struct Lane {
    explicit Lane(asio::io_context& io, std::uint64_t seed) : decider(seed), timer(io) {}
    ImpairDecider decider;
    std::priority_queue<Waiting, std::vector<Waiting>, Later> queue;
    std::deque<Held> held;
    Clock::time_point next_free{};  // the token bucket as a theoretical departure time
    std::uint64_t arrivals = 0;
    asio::steady_timer timer;
    std::optional<Clock::time_point> armed;
  };
  struct Upstream {
    explicit Upstream(udp::socket s, udp::endpoint c) : socket(std::move(s)), client(std::move(c)) {}
    udp::socket socket;
    udp::endpoint client;
    std::array<char, 65536> buffer{};
  };

  State(std::uint16_t target_port, std::uint64_t seed)
      : listen(open_loopback(io)),
        target(asio::ip::address_v4::loopback(), target_port),
        lanes{Lane(io, seed), Lane(io, seed ^ 0x9E3779B97F4A7C15ULL)} {}

  void start() {
    receive_from_clients();
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void receive_from_clients() {
    listen.async_receive_from(asio::buffer(client_buffer), client_from, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        Upstream& up = upstream_of(client_from);
        take(Direction::to_target, client_buffer.data(), n, &up.socket, target);
      }
      receive_from_clients();
    });
  }

  Upstream& upstream_of(const udp::endpoint& client) {
    auto it = upstreams.find(client);
    if (it != upstreams.end()) return *it->second;
    auto up = std::make_unique<Upstream>(open_loopback(io), client);
    Upstream& ref = *up;
    upstreams.emplace(client, std::move(up));
    receive_from_target(ref);
    return ref;
  }

  void receive_from_target(Upstream& up) {
    up.socket.async_receive(asio::buffer(up.buffer), [this, &up](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) take(Direction::to_client, up.buffer.data(), n, &listen, up.client);
      receive_from_target(up);
    });
  }

  // A datagram came: the verdict, then on its way.
  void take(Direction direction, const char* data, std::size_t size, udp::socket* via, const udp::endpoint& to) {
    const auto d = static_cast<std::size_t>(direction);
    Lane& lane = lanes[d];
    Impairment settings;
    {
      auto guard = shared.lock();
      settings = guard->settings[d];
      ++guard->counters[d].in;
    }
    const Verdict verdict = lane.decider.decide(settings);
    if (verdict.drop) {
      ++shared.lock()->counters[d].dropped;
      return;
    }
    const Clock::time_point now = Clock::now();
    Waiting item{.at = now + settings.delay + verdict.jitter,
                 .order = lane.arrivals++,
                 .bytes = std::vector<char>(data, data + size),
                 .via = via,
                 .to = to};
    if (verdict.duplicate) {
      ++shared.lock()->counters[d].duplicated;
      Waiting copy = item;
      copy.order = lane.arrivals++;
      lane.queue.push(std::move(copy));
    }
    if (verdict.reorder) {
      ++shared.lock()->counters[d].reordered;
      const Clock::time_point deadline = item.at + kReorderHoldMax;
      lane.held.push_back(Held{.remaining = std::max<std::uint32_t>(settings.reorder_gap, 1), .deadline = deadline,
                               .item = std::move(item)});
    } else {
      lane.queue.push(std::move(item));
    }
    pump(direction);
  }

  // Sends what is due, as the rate allows, and arms the lane's timer for what is not.
  void pump(Direction direction) {
    const auto d = static_cast<std::size_t>(direction);
    Lane& lane = lanes[d];
    const Impairment settings = shared.lock()->settings[d];
    const Clock::time_point now = Clock::now();
    // Held datagrams whose wait ran out leave as if their gap had passed.
    for (auto it = lane.held.begin(); it != lane.held.end();) {
      if (it->deadline <= now) {
        lane.queue.push(std::move(it->item));
        it = lane.held.erase(it);
      } else {
        ++it;
      }
    }
    std::optional<Clock::time_point> wake;
    while (!lane.queue.empty() && lane.queue.top().at <= now) {
      const std::size_t size = lane.queue.top().bytes.size();
      if (settings.rate_bytes_per_s > 0) {
        const auto tolerance = per_bytes(settings.burst_bytes, settings.rate_bytes_per_s);
        if (now < lane.next_free - tolerance) {
          wake = lane.next_free - tolerance;
          break;
        }
        lane.next_free = std::max(lane.next_free, now) + per_bytes(size, settings.rate_bytes_per_s);
      }
      Waiting item = lane.queue.top();
      lane.queue.pop();
      boost::system::error_code ignored;
      item.via->send_to(asio::buffer(item.bytes), item.to, 0, ignored);
      {
        auto guard = shared.lock();
        ++guard->counters[d].out;
        guard->counters[d].out_bytes += size;
      }
      for (auto it = lane.held.begin(); it != lane.held.end();) {
        if (--it->remaining == 0) {
          it->item.at = std::min(it->item.at, now);
          lane.queue.push(std::move(it->item));
          it = lane.held.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!wake && !lane.queue.empty()) wake = lane.queue.top().at;
    for (const Held& h : lane.held) wake = wake ? std::min(*wake, h.deadline) : h.deadline;
    arm(direction, wake);
  }

  void arm(Direction direction, std::optional<Clock::time_point> wake) {
    Lane& lane = lanes[static_cast<std::size_t>(direction)];
    if (!wake || (lane.armed && *lane.armed <= *wake)) return;
    lane.armed = *wake;
    lane.timer.expires_at(*wake);
    lane.timer.async_wait([this, direction](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      lanes[static_cast<std::size_t>(direction)].armed.reset();
      pump(direction);
    });
  }

  static Clock::duration per_bytes(std::uint64_t bytes, std::uint64_t rate) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  udp::socket listen;
  const udp::endpoint target;
  std::array<Lane, 2> lanes;
  std::array<char, 65536> client_buffer{};
  udp::endpoint client_from;
  std::map<udp::endpoint, std::unique_ptr<Upstream>> upstreams;
  qurel::sync::Mutex<Shared> shared;
  std::thread thread;
};

ImpairRelay::ImpairRelay(std::uint16_t target_port, std::uint64_t seed)
    : state_(std::make_shared<State>(target_port, seed)) {
  state_->start();
}

ImpairRelay::~ImpairRelay() { state_->stop(); }

std::uint16_t ImpairRelay::port() const { return state_->listen.local_endpoint().port(); }

void ImpairRelay::set(Direction direction, const Impairment& impairment) {
  state_->shared.lock()->settings[static_cast<std::size_t>(direction)] = impairment;
  // A lower rate or a shorter delay may make something due earlier: let the lane look again.
  asio::post(state_->io, [state = state_.get(), direction] { state->pump(direction); });
}

void ImpairRelay::set_both(const Impairment& impairment) {
  set(Direction::to_target, impairment);
  set(Direction::to_client, impairment);
}

Impairment ImpairRelay::impairment(Direction direction) const {
  return state_->shared.lock()->settings[static_cast<std::size_t>(direction)];
}

void ImpairRelay::set_partitioned(bool partitioned) {
  auto guard = state_->shared.lock();
  for (Impairment& settings : guard->settings) settings.partitioned = partitioned;
}

DirectionCounters ImpairRelay::counters(Direction direction) const {
  return state_->shared.lock()->counters[static_cast<std::size_t>(direction)];
}

std::string ImpairRelay::counters_json() const {
  const auto one = [](const DirectionCounters& c) {
    return fmt::format(R"({{"in":{},"dropped":{},"duplicated":{},"reordered":{},"out":{},"out_bytes":{}}})", c.in,
                       c.dropped, c.duplicated, c.reordered, c.out, c.out_bytes);
  };
  const auto guard = state_->shared.lock();
  return fmt::format(R"({{"up":{},"down":{}}})", one(guard->counters[0]), one(guard->counters[1]));
}

}  // namespace velko::media_testing
