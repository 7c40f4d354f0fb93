#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/task/task_controller.hpp>

#include "linkstate/links.hpp"
#include "linkstate/translation.hpp"

namespace qurel::net_protocol {

namespace detail::gossip {

constexpr const char* kTarget = "qurel::net::protocol::gossip";

using ::qurel::protocol::QurelIdProto;

// The connect task of a node the gossip admitted: nothing when a transport to it exists; else
// one start-up connector entry for it, one attempt, and the entry terminated whatever the
// outcome, so that a node that cannot be reached does not hold a starting peer.
asio::awaitable<void> connect(std::shared_ptr<net::routing::RuntimeHandle> runtime, QurelIdProto qid,
                              std::vector<Locator> locators) {
  if (co_await runtime->get_transport_unicast(qid)) co_return;
  std::shared_ptr<StartConditions> start = runtime->start_conditions();
  if (start) start->add_peer_connector_qid(qid);
  (void)co_await runtime->connect_peer(qid, std::move(locators));
  if (start) start->terminate_peer_connector_qid(qid);
}

const ::qurel::protocol::QurelIdProto& qid_of(const ::qurel::net_protocol::gossip::Link& link) { return link.link.qid; }

}  // namespace detail::gossip

namespace dg = detail::gossip;

Gossip::Gossip(std::string name, ::qurel::protocol::QurelIdProto qid,
               const std::shared_ptr<net::routing::RuntimeHandle>& runtime, ::qurel::protocol::WhatAmIMatcher target,
               AutoConnect autoconnect, bool wait_declares)
    : name_(std::move(name)),
      target_(target),
      autoconnect_(std::move(autoconnect)),
      wait_declares_(wait_declares),
      runtime_(runtime) {
  QLOG(debug, dg::kTarget, "{} Add node (self) {}", name_, qid);
  own_index_ = graph_.add_node(Node{
      .qid = qid, .whatami = runtime->whatami(), .locators = std::nullopt, .sn = 1, .links = {}, .is_gateway = false});
}

NodeIndex Gossip::add_node(Node node) { return graph_.add_node(std::move(node)); }

std::optional<NodeIndex> Gossip::get_idx(const ::qurel::protocol::QurelIdProto& qid) const {
  return graph_.find_first([&](const Node& node) { return node.qid == qid; });
}

std::vector<std::uint64_t> Gossip::make_link_state() const {
  std::vector<std::uint64_t> out;
  for (const auto& [slot, link] : links_) {
    if (auto index = get_idx(link.link.qid)) {
      out.push_back(*index);
    } else {
      QLOG(error, dg::kTarget, "{} Internal error building link state: cannot get index of {}", name_, link.link.qid);
    }
  }
  return out;
}

QResult<message::NetworkMessage> Gossip::make_msg(const std::vector<std::pair<NodeIndex, Details>>& entries) const {
  LinkStateList list;
  for (const auto& [index, details] : entries) {
    const Node& node = graph_[index];
    LinkState s;
    s.psid = index;
    s.sn = node.sn;
    s.whatami = node.whatami;
    s.is_gateway = node.is_gateway;
    if (details.qid) s.qid = node.qid;
    if (details.locators) {
      if (index == own_index_) {
        auto runtime = runtime_.lock();
        QUREL_ASSERT(runtime != nullptr, "the runtime outlives the gossip of its routing tables");
        s.locators = runtime->get_locators();
      } else {
        s.locators = node.locators;
      }
    }
    if (details.links && index == own_index_) s.links = make_link_state();
    list.link_states.push_back(std::move(s));
  }
  return link_state_msg(list);
}

void Gossip::send_on_link(const std::vector<std::pair<NodeIndex, Details>>& entries,
                          const transport::TransportUnicast& transport) const {
  auto role = transport.get_whatami();
  if (!role || !target_.matches(*role)) return;
  auto msg = make_msg(entries);
  if (!msg) {
    QLOG(error, dg::kTarget, "Failed to encode Linkstate message");
    return;
  }
  QLOG(trace, dg::kTarget, "{} Send to {} {}", name_, transport.get_qid().value_or(graph_[own_index_].qid), *msg);
  outbox_.send(name_, transport, std::move(*msg));
}

std::optional<std::size_t> Gossip::add_link(const transport::TransportUnicast& transport,
                                            ::qurel::protocol::Bound bound) {
  auto qid = transport.get_qid();
  auto whatami = transport.get_whatami();
  if (!qid || !whatami) {
    QLOG(debug, dg::kTarget, "{} Transport closed before its link could be added: {}", name_,
         qid ? whatami.error() : qid.error());
    return std::nullopt;
  }
  std::size_t slot = 0;
  while (links_.contains(slot)) ++slot;
  links_.emplace(
      slot,
      gossip::Link{.link = network::Link{.transport = transport, .qid = *qid, .mappings = {}, .local_mappings = {}},
                   .bound = bound});

  std::optional<NodeIndex> index = get_idx(*qid);
  const bool is_new = !index;
  if (is_new) {
    QLOG(debug, dg::kTarget, "{} Add node (link) qid={} whatami={} remote_bound={}", name_, *qid, *whatami, bound);
    index = add_node(Node{.qid = *qid,
                          .whatami = *whatami,
                          .locators = std::nullopt,
                          .sn = 0,
                          .links = {},
                          .is_gateway = bound == ::qurel::protocol::Bound::South});
  }
  ++graph_[own_index_].sn;

  std::vector<std::pair<NodeIndex, Details>> told;
  if (is_new) told.emplace_back(*index, Details{.qid = true, .locators = false, .links = false});
  told.emplace_back(own_index_, Details{.qid = false, .locators = true, .links = true});
  for (const auto& [other, link] : links_) {
    if (link.link.qid != *qid && link.bound == ::qurel::protocol::Bound::South) send_on_link(told, link.link.transport);
  }

  const bool south = bound == ::qurel::protocol::Bound::South;
  std::vector<std::pair<NodeIndex, Details>> everything;
  for (NodeIndex i : graph_.indices())
    everything.emplace_back(i, Details{.qid = true, .locators = true, .links = south});
  send_on_link(everything, transport);
  return slot;
}

std::vector<std::pair<NodeIndex, ::qurel::protocol::QurelIdProto>> Gossip::remove_link(
    const ::qurel::protocol::QurelIdProto& qid) {
  QLOG(trace, dg::kTarget, "{} remove_link {}", name_, qid);
  std::erase_if(links_, [&](const auto& entry) { return entry.second.link.qid == qid; });
  if (auto index = get_idx(qid)) graph_.remove_node(*index);
  return {};
}

void Gossip::remove_link_id(std::size_t slot, const ::qurel::protocol::QurelIdProto& qid) {
  const links::Erased erased = links::erase(links_, slot, qid, dg::qid_of);
  if (erased == links::Erased::OtherRemains) {
    QLOG(trace, dg::kTarget, "{} remove_link {} (link {}; another link remains)", name_, qid, slot);
  }
  if (erased == links::Erased::Last) (void)remove_link(qid);
}

void Gossip::link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src,
                         WhatAmI src_whatami) {
  gossip::Link* from = nullptr;
  for (auto& [slot, link] : links_) {
    if (link.link.qid == src) {
      from = &link;
      break;
    }
  }
  apply_received(std::move(link_states), from, src, src_whatami);
}

void Gossip::link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src,
                         WhatAmI src_whatami, std::optional<std::size_t> slot) {
  apply_received(std::move(link_states), links::find(links_, slot, src, dg::qid_of), src, src_whatami);
}

void Gossip::apply_received(std::vector<LinkState> link_states, gossip::Link* from,
                            const ::qurel::protocol::QurelIdProto& src, WhatAmI src_whatami) {
  QLOG(trace, dg::kTarget, "{} Received from {} raw: {}", name_, src, LinkStateList{link_states});
  auto runtime = runtime_.lock();
  QUREL_ASSERT(runtime != nullptr, "the runtime outlives the gossip of its routing tables");
  if (from == nullptr) {
    QLOG(error, dg::kTarget, "{} Received LinkStateList from unknown link {}", name_, src);
    return;
  }
  std::vector<LocalLinkState> states =
      convert_to_local_link_states(std::move(link_states), from->link, src, name_,
                                   [this](const ::qurel::protocol::QurelIdProto& qid) { return get_idx(qid); });
  for (LocalLinkState& s : states) {
    if (s.qid == src) {
      std::optional<NodeIndex> index = get_idx(s.qid);
      bool changed = false;
      if (!index) {
        index = add_node(Node{.qid = s.qid,
                              .whatami = s.whatami,
                              .locators = s.locators,
                              .sn = s.sn,
                              .links = {},
                              .is_gateway = s.is_gateway});
        changed = s.locators.has_value();
      } else if (Node& node = graph_[*index]; s.sn > node.sn) {
        node.sn = s.sn;
        if (s.locators && node.locators != s.locators) {
          node.locators = s.locators;
          changed = true;
        }
      }
      if (changed) {
        for (const auto& [slot, link] : links_) {
          if (link.link.qid != src) {
            send_on_link({{*index, Details{.qid = true, .locators = true, .links = false}}}, link.link.transport);
          }
        }
      }
    }
    // The sender's record about itself came over a transport to it: its connection task would
    // find that transport and stop, so spawning one per list is only load.
    if (s.qid != src && s.locators && autoconnect_.should_autoconnect(s.qid, s.whatami)) {
      (void)runtime->task_controller().spawn_with_rt(runtime::QRuntime::Net,
                                                     dg::connect(runtime, s.qid, std::move(*s.locators)));
    }
  }
  if (src_whatami == WhatAmI::Peer && wait_declares_) return;
  if (auto start = runtime->start_conditions()) start->terminate_peer_connector_qid(src);
}

}  // namespace qurel::net_protocol
