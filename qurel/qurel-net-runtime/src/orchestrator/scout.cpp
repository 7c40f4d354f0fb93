#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>

#include <memory>
#include <optional>

#include "orchestrator/scouting.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace detail::scout_loop {

std::string text(const UdpEndpoint& e) { return endpoint_text(e); }

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> send_scouts(std::span<UdpSocket> sockets, const message::ScoutingMessage& msg,
                                  const std::vector<std::uint8_t>& encoded, UdpEndpoint group) {
  std::chrono::milliseconds pause = kFirstScoutPause;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    for (UdpSocket& socket : sockets) {
      QLOG(trace, kScoutingLog, "Send {} to {} on interface {}", msg, text(group), local_ip_text(socket));
      boost::system::error_code ec;
      co_await socket.async_send_to(asio::buffer(encoded), group, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (co_await cancelled()) co_return;
        QLOG(debug, kScoutingLog, "Unable to send {} to {} on interface {}: {}", msg, text(group),
             local_ip_text(socket), ec.message());
      }
    }
    timer.expires_after(pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    pause = next_scout_pause(pause);
  }
}

// Ends only when the handler answers Break, or when cancelled.
asio::awaitable<void> receive_hellos(UdpSocket& socket, protocol::WhatAmIMatcher matcher, const HelloHandler& handler) {
  DatagramBuffer buffer;
  for (;;) {
    UdpEndpoint sender;
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer.space().data(), buffer.space().size()), sender,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (co_await cancelled()) co_return;
      QLOG(debug, kScoutingLog, "Error receiving UDP datagram: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kReceiveErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    std::optional<message::ScoutingMessage> msg = buffer.decode(n);
    if (!msg) {
      QLOG(trace, kScoutingLog, "Received unexpected UDP datagram from {}: {}", text(sender),
           datagram_text(buffer.received(n)));
      continue;
    }
    QLOG(trace, kScoutingLog, "Received {} from {}", *msg, text(sender));
    auto* hello = std::get_if<message::HelloProto>(&msg->body);
    if (hello == nullptr) continue;
    if (!matcher.matches(hello->whatami)) {
      QLOG(warn, kScoutingLog, "Received unexpected Hello: {}", *msg);
      continue;
    }
    if (co_await handler(std::move(*hello)) == ScoutControl::Break) co_return;
  }
}

std::string hello_text(const message::HelloProto& hello) { return message::to_string(hello); }

asio::awaitable<ScoutControl> connect_first_handler(Runtime runtime, message::HelloProto hello) {
  QLOG(info, kScoutingLog, "Found {}", hello_text(hello));
  if (hello.locators.empty()) {
    QLOG(debug, kScoutingLog, "Received Hello with no locators: {}", hello_text(hello));
    co_return ScoutControl::Continue;
  }
  const bool connected = co_await runtime.state()->connect(hello.qid, std::move(hello.locators));
  co_return connected ? ScoutControl::Break : ScoutControl::Continue;
}

asio::awaitable<ScoutControl> autoconnect_handler(Runtime runtime, std::shared_ptr<const net_protocol::AutoConnect> rule,
                                                  message::HelloProto hello) {
  if (hello.locators.empty()) {
    QLOG(debug, kScoutingLog, "Received Hello with no locators: {}", hello_text(hello));
  } else if (rule->should_autoconnect(hello.qid, hello.whatami)) {
    (void)co_await runtime.state()->connect_peer(hello.qid, std::move(hello.locators));
  }
  co_return ScoutControl::Continue;
}

asio::awaitable<bool> scout_until_break(std::span<UdpSocket> sockets, protocol::WhatAmIMatcher matcher,
                                        UdpEndpoint group, HelloHandler handler) {
  co_await scout(sockets, matcher, group, std::move(handler));
  co_return true;
}

// The scouting task: owns the sockets for as long as it runs.
asio::awaitable<void> scouting_task(Runtime runtime, std::optional<UdpSocket> mcast, std::vector<UdpSocket> ucast,
                                    std::optional<net_protocol::AutoConnect> rule, UdpEndpoint group) {
  if (mcast && rule) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, responder_failure, autoconnect_failure, autoconnected] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, responder(runtime, *mcast, ucast), asio::deferred),
            asio::co_spawn(executor, autoconnect_all(runtime, ucast, std::move(*rule), group), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)autoconnected;
    if (responder_failure) std::rethrow_exception(responder_failure);
    if (autoconnect_failure) std::rethrow_exception(autoconnect_failure);
  } else if (mcast) {
    co_await responder(runtime, *mcast, ucast);
  } else if (rule) {
    (void)co_await autoconnect_all(runtime, ucast, std::move(*rule), group);
  }
}

}  // namespace detail::scout_loop

namespace sc = detail::scout_loop;

std::chrono::milliseconds next_scout_pause(std::chrono::milliseconds pause) {
  return pause * 2 <= kLongestScoutPause ? pause * 2 : pause;
}

UdpEndpoint to_udp_endpoint(const config::SocketAddress& address) {
  if (address.v6) return UdpEndpoint(asio::ip::address_v6(address.bytes), address.port);
  return UdpEndpoint(asio::ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}),
                     address.port);
}

asio::awaitable<void> scout(std::span<UdpSocket> sockets, protocol::WhatAmIMatcher matcher, UdpEndpoint group,
                            HelloHandler handler) {
  const message::ScoutingMessage msg{message::Scout{.version = message::kScoutingVersion, .what = matcher, .qid = {}}};
  std::vector<std::uint8_t> encoded;
  buffers::VecWriter writer(encoded);
  // A Scout without id always encodes.
  (void)codec::write_scouting_message(writer, msg);

  auto executor = co_await asio::this_coro::executor;
  using Loop = decltype(asio::co_spawn(executor, sc::send_scouts(sockets, msg, encoded, group), asio::deferred));
  std::vector<Loop> loops;
  loops.reserve(sockets.size() + 1);
  loops.push_back(asio::co_spawn(executor, sc::send_scouts(sockets, msg, encoded, group), asio::deferred));
  for (UdpSocket& socket : sockets) {
    loops.push_back(asio::co_spawn(executor, sc::receive_hellos(socket, matcher, handler), asio::deferred));
  }
  // The first loop to end (a receive loop whose handler broke it) ends the others.
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(loops))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!order.empty() && failures[order[0]]) std::rethrow_exception(failures[order[0]]);
  // A loop that ended because the wait was cancelled is no Break.
  if (co_await sc::cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<QResult<void>> connect_first(Runtime runtime, std::span<UdpSocket> sockets,
                                             protocol::WhatAmIMatcher matcher, UdpEndpoint group,
                                             std::chrono::nanoseconds timeout) {
  HelloHandler handler = [runtime](message::HelloProto hello) {
    return sc::connect_first_handler(runtime, std::move(hello));
  };
  const std::optional<bool> connected =
      co_await task::within(sc::scout_until_break(sockets, matcher, group, std::move(handler)), timeout);
  if (!connected) co_return std::unexpected(QError("timeout"));
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> autoconnect_all(Runtime runtime, std::span<UdpSocket> sockets,
                                               net_protocol::AutoConnect rule, UdpEndpoint group) {
  const protocol::WhatAmIMatcher matcher = rule.matcher();
  auto shared_rule = std::make_shared<const net_protocol::AutoConnect>(std::move(rule));
  HelloHandler handler = [runtime, shared_rule](message::HelloProto hello) {
    return sc::autoconnect_handler(runtime, shared_rule, std::move(hello));
  };
  co_await scout(sockets, matcher, group, std::move(handler));
  co_return QResult<void>{};
}

void spawn_responder(const Runtime& runtime, UdpSocket mcast, std::vector<UdpSocket> ucast) {
  (void)runtime.state()->task_controller().spawn_abortable_with_rt(
      ::qurel::runtime::QRuntime::Net,
      sc::scouting_task(runtime, std::move(mcast), std::move(ucast), std::nullopt, UdpEndpoint{}));
}

QResult<void> start_scout(const Runtime& runtime, bool listen, net_protocol::AutoConnect rule,
                          const UdpEndpoint& group, std::string_view interface_setting) {
  const std::uint32_t ttl = (*runtime.state()->live_config().lock())->scouting.multicast.ttl.value_or(1);
  const std::vector<IpAddr> interfaces = get_interfaces(interface_setting);
  QResult<UdpSocket> mcast = bind_mcast_port(group, interfaces, ttl);
  if (!mcast) return std::unexpected(std::move(mcast.error()));
  std::vector<UdpSocket> ucast = bind_ucast_ports(interfaces, ttl);
  const bool autoconnect = !rule.matcher().is_empty();
  if (ucast.empty() || (!listen && !autoconnect)) return {};  // the sockets close here
  std::optional<UdpSocket> responder_socket;
  if (listen) responder_socket = std::move(*mcast);
  std::optional<net_protocol::AutoConnect> autoconnect_rule;
  if (autoconnect) autoconnect_rule = std::move(rule);
  (void)runtime.state()->task_controller().spawn_abortable_with_rt(
      ::qurel::runtime::QRuntime::Net,
      sc::scouting_task(runtime, std::move(responder_socket), std::move(ucast), std::move(autoconnect_rule), group));
  return {};
}

}  // namespace qurel::net::runtime
