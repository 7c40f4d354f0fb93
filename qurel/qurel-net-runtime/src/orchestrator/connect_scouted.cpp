#include <qurel/links/link.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/priority_range.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "orchestrator/scouting.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace detail::connect_scouted {

constexpr std::string_view kConnectFailure = "Unable to connect to newly scouted peer";

std::string locators_text(const std::vector<protocol::Locator>& locators) {
  return fmt::format("[{}]", fmt::join(locators, ", "));
}

std::optional<bool> reliability_of(const protocol::Locator& locator) {
  const QResult<bool> reliable = links::LocatorInspector::is_reliable(locator);
  if (!reliable) return std::nullopt;
  return *reliable;
}

// Takes the qid out of the pending set however connect ends, its cancellation included.
class PendingEntry {
 public:
  PendingEntry(RuntimeState& state, protocol::QurelIdProto qid) : state_(&state), qid_(qid) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() { release(); }
  void release() {
    if (state_ != nullptr) state_->remove_pending_connection(qid_);
    state_ = nullptr;
  }

 private:
  RuntimeState* state_;
  protocol::QurelIdProto qid_;
};

}  // namespace detail::connect_scouted

namespace cs = detail::connect_scouted;

LinkClass LinkClass::of(const protocol::Locator& locator) {
  LinkClass c;
  if (const std::optional<std::string_view> prio = locator.metadata().get("prio")) {
    QResult<protocol::PriorityRange> range = protocol::PriorityRange::from_str(*prio);
    if (range) c.priorities = *range;
  }
  c.reliable = cs::reliability_of(locator);
  return c;
}

LinkClass LinkClass::of(const links::Link& link) {
  return LinkClass{.priorities = link.priorities, .reliable = cs::reliability_of(link.dst)};
}

bool RuntimeState::insert_pending_connection(protocol::QurelIdProto qid) {
  return pending_connections_.lock(kPendingPoisoned)->insert(qid).second;
}

void RuntimeState::remove_pending_connection(protocol::QurelIdProto qid) {
  pending_connections_.lock(kPendingPoisoned)->erase(qid);
}

asio::awaitable<bool> RuntimeState::connect_peer(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) {
  if (qid == qid_) co_return true;
  bool reachable = (co_await manager_.get_transport_unicast(qid)).has_value();
  if (!reachable) {
    for (const transport::TransportMulticast& group : co_await manager_.get_transports_multicast()) {
      if (const QResult<std::vector<transport::TransportPeer>> peers = group.get_peers(); peers) {
        reachable = std::any_of(peers->begin(), peers->end(), [&](const auto& p) { return p.qid == qid; });
      }
      if (const QResult<links::Link> link = group.get_link(); !reachable && link && link->group) {
        reachable = std::find(locators.begin(), locators.end(), *link->group) != locators.end();
      }
      if (reachable) break;
    }
  }
  if (reachable) {
    QLOG(trace, kScoutingLog, "Already connected scouted peer: {}", qid);
    co_return true;
  }
  QLOG(debug, kScoutingLog, "Try to connect to peer {} via any of {}", qid, cs::locators_text(locators));
  co_return co_await connect(qid, std::move(locators));
}

asio::awaitable<bool> RuntimeState::connect(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) {
  if (!insert_pending_connection(qid)) {
    QLOG(debug, kScoutingLog, "Already connecting to {}. Ignore.", qid);
    co_return false;
  }
  cs::PendingEntry pending(*this, qid);

  std::unordered_set<protocol::Locator> configured;
  {
    const auto config = config_.lock();
    if (const std::optional<config::EndPoints> endpoints = config::for_mode((*config)->connect.endpoints, whatami_)) {
      for (const protocol::EndPoint& endpoint : *endpoints) configured.insert(endpoint.to_locator());
    }
  }
  std::vector<protocol::Locator> candidates;
  for (const protocol::Locator& locator : locators) {
    if (!configured.contains(locator)) candidates.push_back(locator);
  }
  if (candidates.empty()) {
    // The qid leaves the pending set here too: left in it, it would stop every later attempt
    // to reach this node, whatever locators it advertises then.
    QLOG(debug, kScoutingLog, "Already connecting to locators of {} (connect configuration). Ignore.", qid);
    co_return false;
  }

  for (const protocol::Locator& locator : candidates) {
    const QResult<bool> is_multicast = co_await links::LocatorInspector::is_multicast(locator);
    if (!is_multicast) {
      QLOG(trace, kScoutingLog, "{} {} on {}: {}", cs::kConnectFailure, qid, locator, is_multicast.error());
      continue;
    }
    const protocol::EndPoint endpoint = locator.to_endpoint();
    const LinkClass link_class = LinkClass::of(locator);
    if (const std::optional<transport::TransportUnicast> transport = co_await manager_.get_transport_unicast(qid)) {
      const QResult<std::vector<links::Link>> links = transport->get_links();
      if (links && std::any_of(links->begin(), links->end(),
                               [&](const links::Link& l) { return LinkClass::of(l) == link_class; })) {
        QLOG(trace, kScoutingLog,
             "Will not attempt to connect to {} via {}: already connected to this peer for this "
             "PriorityRange-Reliability pair",
             qid, locator);
        continue;
      }
    }
    if (*is_multicast) {
      const QResult<transport::TransportMulticast> opened = co_await manager_.open_transport_multicast(endpoint);
      if (opened) {
        QLOG(debug, kScoutingLog, "Successfully connected to newly scouted peer: {}", opened->to_string());
      } else {
        QLOG(trace, kScoutingLog, "{} {} on {}: {}", cs::kConnectFailure, qid, locator, opened.error());
      }
    } else {
      const QResult<transport::TransportUnicast> opened = co_await manager_.open_transport_unicast(endpoint);
      if (opened) {
        QLOG(debug, kScoutingLog, "Successfully connected to newly scouted peer: {}", *opened);
      } else {
        QLOG(trace, kScoutingLog, "{} {} on {}: {}", cs::kConnectFailure, qid, locator, opened.error());
      }
    }
  }
  pending.release();

  if (co_await manager_.get_transport_unicast(qid)) co_return true;
  QLOG(warn, kScoutingLog, "Unable to connect to any locator of scouted peer {}: {}", qid, cs::locators_text(locators));
  co_return false;
}

}  // namespace qurel::net::runtime
