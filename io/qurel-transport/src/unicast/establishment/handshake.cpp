#include "handshake.hpp"

#include <qurel/log/log.hpp>
#include <qurel/transport/transport_config_unicast.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "../../manager.hpp"
#include "unicast/transport_creation.hpp"

namespace qurel::transport::establishment {

namespace {

constexpr std::string_view kHandOverLog = "qurel::transport::unicast::establishment";

TransportLinkUnicastConfig negotiated_link_config(std::uint16_t batch_size, bool is_streamed,
                                                  TransportLinkUnicastDirection direction, const Negotiated& n,
                                                  bool with_reliability) {
  return TransportLinkUnicastConfig{
      .direction = direction,
      .batch = BatchConfig{.mtu = batch_size, .is_streamed = is_streamed, .is_compression = n.compression},
      .priorities = n.qos.priorities(),
      .reliability = with_reliability ? n.qos.reliability() : std::nullopt};
}

// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<QResult<T>>> captured(asio::awaitable<QResult<T>> operation) {
  co_return co_await std::move(operation);
}

}  // namespace

HandshakeSettings settings_of(const TransportManagerInner& inner) {
  const TransportManagerConfig& c = *inner.config;
  std::optional<protocol::RegionName> region;
  if (c.region_name) {
    QResult<protocol::RegionName> name = protocol::RegionName::try_from(*c.region_name);
    if (name) region = std::move(*name);
  }
  return HandshakeSettings{.version = c.version,
                           .qid = c.qid,
                           .whatami = c.whatami,
                           .resolution = c.resolution,
                           .batch_size = c.batch_size,
                           .lease = c.unicast.lease,
                           .is_qos = c.unicast.is_qos,
                           .is_lowlatency = c.unicast.is_lowlatency,
                           .is_compression = c.unicast.is_compression,
                           .max_links = c.unicast.max_links,
                           .region_name = std::move(region),
                           .multilink = inner.state.unicast.multilink.get(),
                           .auth = &inner.state.unicast.authenticator,
                           .shm = inner.state.shm_context ? &inner.state.shm_context->auth() : nullptr,
                           .cipher = &inner.cipher,
                           .bound = c.bound_callback.get()};
}

template <class T>
asio::awaitable<std::optional<QResult<T>>> within_deadline(std::chrono::milliseconds timeout,
                                                           asio::awaitable<QResult<T>> operation) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout.count() < 0 || timeout >= std::chrono::steady_clock::time_point::max() - now) {
    co_return co_await std::move(operation);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, now + timeout);
  // Not `a || b`: that waits for a branch to succeed, so a failed step would surface only at
  // the deadline.
  auto [order, failure, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, captured(std::move(operation)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  }
  // The deadline came first; keep what had already been achieved.
  if (!failure && outcome && outcome->has_value()) co_return outcome;
  co_return std::nullopt;
}

template asio::awaitable<std::optional<QResult<TransportUnicast>>> within_deadline(
    std::chrono::milliseconds, asio::awaitable<QResult<TransportUnicast>>);
template asio::awaitable<std::optional<QResult<message::TransportMessage>>> within_deadline(
    std::chrono::milliseconds, asio::awaitable<QResult<message::TransportMessage>>);

asio::awaitable<QError> fail_step(const TransportLinkUnicast& link, StepError failure) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::optional<std::uint8_t> reason = failure.reason;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The deadline passed: the peer is told nothing, the link is closed all the same.
    reason.reset();
    co_await asio::this_coro::reset_cancellation_state();
  }
  const QResult<void> closed = co_await link.close(reason);
  (void)closed;
  co_return std::move(failure.error);
}

std::string message_text(const message::TransportMessage& msg) { return message::to_string(msg); }

TransportLinkUnicastConfig handshake_link_config(const links::LinkUnicast& link,
                                                 TransportLinkUnicastDirection direction) {
  return TransportLinkUnicastConfig{
      .direction = direction,
      .batch = BatchConfig{.mtu = link->get_mtu(), .is_streamed = link->is_streamed(), .is_compression = false},
      .priorities = std::nullopt,
      .reliability = std::nullopt};
}

asio::awaitable<QResult<TransportUnicast>> hand_over(std::shared_ptr<TransportManagerInner> inner,
                                                     links::LinkUnicast link, TransportLinkUnicast transport_link,
                                                     TransportLinkUnicastDirection direction,
                                                     const Negotiation& negotiation, TransportConfigUnicast config,
                                                     std::optional<message::OpenAck> open_ack) {
  const Negotiated& n = negotiation.negotiated();
  transport_link.reconfigure(negotiated_link_config(n.batch_size, link->is_streamed(), direction, n, true));
  const std::string link_text = transport_link.link().debug_string();
  std::optional<TransportLinkUnicast> second;
  std::string second_text;
  if (link.is_pair()) {
    links::LinkUnicast secondary = links::LinkUnicast::single(link.secondary());
    const std::uint16_t mtu = std::min(secondary->get_mtu(), inner->config->batch_size);
    second = TransportLinkUnicast::create(
        secondary, negotiated_link_config(mtu, secondary->is_streamed(), direction, n, false));
    second_text = fmt::format(" with associated link {}", secondary.debug_string());
  }
  const auto peer_lease = std::chrono::duration_cast<std::chrono::milliseconds>(negotiation.peer_lease());
  const std::uint32_t peer_sn = negotiation.peer_initial_sn();
  const protocol::QurelIdProto& own = inner->config->qid;
  const protocol::QurelIdProto peer = negotiation.peer_qid();
  LinkUnicastWithOpenAck handed{std::move(transport_link), std::move(second), std::move(open_ack)};
  QResult<TransportUnicast> made =
      co_await init_transport_unicast(inner, std::move(config), std::move(handed), peer_sn, peer_lease);
  if (!made) co_return made;
  if (direction == TransportLinkUnicastDirection::Outbound) {
    QLOG(debug, kHandOverLog, "New transport link opened from {} to {}: {} {}", own, peer, link_text, second_text);
  } else {
    QLOG(debug, kHandOverLog, "New transport link accepted from {} to {}: {} {}", peer, own, link_text, second_text);
  }
  co_return made;
}

}  // namespace qurel::transport::establishment
