// Learning the peers of a group from their Joins: the checks a Join from an unknown sender
// must pass, the peer made from it (its channels aligned with the numbers it announced, its
// handler from the group's), and the lease task that removes a peer gone silent.
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <iterator>

#include "manager_config.hpp"
#include "multicast/transport.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kMulticastPeerLog = "qurel::transport::multicast::peer";

// The numbers a Join announces for the first frames: the 8 pairs of its QoS extension, else
// its single pair.
std::vector<message::PrioritySn> announced_sns(const message::Join& join) {
  if (join.ext_qos) return {join.ext_qos->begin(), join.ext_qos->end()};
  return {join.next_sn};
}

// `announced` as the next numbers of channels of `resolution`: a sender announces them under
// a mask wider than its generators', so just after a wrap it announces the generators' mask
// + 1, which is the number after the mask. Nothing when one does not fit.
std::optional<std::vector<message::PrioritySn>> fit_to_resolution(std::vector<message::PrioritySn> announced,
                                                                  protocol::Bits resolution) {
  const std::uint64_t mask = protocol::bits_mask(resolution);
  const auto fits = [mask](std::uint32_t sn) { return sn <= mask + 1; };
  for (message::PrioritySn& pair : announced) {
    if (!fits(pair.reliable) || !fits(pair.best_effort)) return std::nullopt;
    pair = message::PrioritySn{static_cast<std::uint32_t>(pair.reliable & mask),
                               static_cast<std::uint32_t>(pair.best_effort & mask)};
  }
  return announced;
}

std::string pairs_text(const std::vector<message::PrioritySn>& pairs) {
  std::string out = "[";
  for (const message::PrioritySn& pair : pairs) {
    fmt::format_to(std::back_inserter(out), "{}(reliable: {}, best_effort: {})", out.size() > 1 ? ", " : "",
                   pair.reliable, pair.best_effort);
  }
  out += "]";
  return out;
}

// Ticks one lease after the peer was made and every lease after that; a tick that finds no
// message since the previous one, or the token's cancellation, removes the peer (EXPIRED).
asio::awaitable<void> peer_lease_task(std::weak_ptr<TransportMulticastInner> weak, protocol::Locator locator,
                                      std::shared_ptr<std::atomic<bool>> is_active, task::CancellationToken token,
                                      std::chrono::nanoseconds lease) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto deadline = std::chrono::steady_clock::now() + lease;
  for (;;) {
    timer.expires_at(deadline);
    auto [order, cancel_failure, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, token.cancelled(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)cancel_failure;
    (void)timer_error;
    if (order[0] == 0) break;
    if (!is_active->exchange(false)) break;
    deadline += lease;
  }
  if (std::shared_ptr<TransportMulticastInner> transport = weak.lock()) {
    transport->del_peer(locator, message::close_reason::kExpired, is_active.get());
  }
}

}  // namespace

QResult<void> TransportMulticastInner::handle_join_from_unknown(const message::Join& join,
                                                                const protocol::Locator& from,
                                                                std::uint16_t batch_size) {
  const TransportManagerConfig& config = *manager_.config;
  const std::size_t count = peers_.read()->size();
  if (count >= config.multicast.max_sessions) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. Max sessions reached: {}.", from, join.qid,
         config.multicast.max_sessions);
    return {};
  }
  if (join.version != config.version) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. Unsupported version: {}. Expected: {}.", from,
         join.qid, join.version, config.version);
    return {};
  }
  if (join.resolution != config.resolution) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. Unsupported SN resolution: {}. Expected: {}.",
         from, join.qid, join.resolution.as_u8(), config.resolution.as_u8());
    return {};
  }
  if (join.batch_size != batch_size) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. Unsupported Batch Size: {}. Expected: {}.",
         from, join.qid, join.batch_size, batch_size);
    return {};
  }
  if (!config.multicast.is_qos && join.ext_qos) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. QoS is not supported.", from, join.qid);
    return {};
  }
  return new_peer(join, from);
}

QResult<void> TransportMulticastInner::new_peer(const message::Join& join, const protocol::Locator& from) {
  const protocol::Bits resolution = join.resolution.get(protocol::Resolution::Field::FrameSN);
  // Checked before the runtime hears of the peer: numbers the channels cannot take come from
  // the sender, and make no peer.
  const std::optional<std::vector<message::PrioritySn>> next_sns = fit_to_resolution(announced_sns(join), resolution);
  if (!next_sns) {
    QLOG(debug, kMulticastPeerLog, "Ignoring Join on {} from peer: {}. Next SN outside the resolution: {}.", from,
         join.qid, pairs_text(announced_sns(join)));
    return {};
  }
  const QResult<TransportLinkMulticast> link = get_link();
  if (!link) return {};  // closing: no new peer
  const TransportPeer described{join.qid, join.whatami, join.ext_qos.has_value(),
                                {links::Link::new_multicast(link->link())}, join.ext_shm.has_value(), std::nullopt};
  std::shared_ptr<TransportPeerEventHandler> handler;
  {
    auto callback = callback_.read();
    if (!*callback) return {};
    handler = QTRY((*callback)->new_peer(described));
  }
  std::vector<TransportPriorityRx> priority_rx;
  priority_rx.reserve(next_sns->size());
  for (const message::PrioritySn& next : *next_sns) {
    TransportPriorityRx rx = QTRY(TransportPriorityRx::create(resolution, manager_.config->max_message_size, 0));
    QTRY(rx.sync(next));
    priority_rx.push_back(std::move(rx));
  }
  QLOG(debug, kMulticastPeerLog,
       "New transport joined on {}: qid {}, whatami {}, resolution {}, locator {}, is_qos {}, is_shm {}, initial sn: {}",
       locator_, join.qid, join.whatami, join.resolution.as_u8(), from, described.is_qos, described.is_shm,
       pairs_text(*next_sns));
  TransportMulticastPeer peer{.version = join.version,
                              .qid = join.qid,
                              .whatami = join.whatami,
                              .resolution = join.resolution,
                              .lease = join.lease,
                              .locator = from,
                              .fragment_markers = join.ext_patch != 0,
                              .is_active = std::make_shared<std::atomic<bool>>(false),
                              .token = task_controller_->get_cancellation_token(),
                              .priority_rx = std::move(priority_rx),
                              .handler = std::move(handler)};
  auto lease_task = peer_lease_task(weak_from_this(), from, peer.is_active, peer.token, join.lease);
  task_controller_->spawn_with_rt(runtime::QRuntime::Acc, std::move(lease_task));
  insert_peer(std::move(peer));
  return {};
}

}  // namespace qurel::transport
