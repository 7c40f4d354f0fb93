// The link tables of the link-state network and the gossip, keyed by link id: a neighbour may
// be reached by more than one link at once (a reconnection that overlaps its old transport),
// so a closing face or a received list names its own link by id, not by the neighbour's id.
#pragma once

#include <qurel/protocol/qurel_id.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace qurel::net_protocol::links {

// The link `id` when it leads to `qid`; null for none, or for a link to another node.
template <class Links, class QidOf>
auto* find(Links& links, std::optional<std::size_t> id, const ::qurel::protocol::QurelIdProto& qid, QidOf qid_of) {
  const auto found = id ? links.find(*id) : links.end();
  return found != links.end() && qid_of(found->second) == qid ? &found->second : nullptr;
}

enum class Erased {
  None,         // `id` names no link to `qid`: nothing changed
  OtherRemains, // erased; another link to `qid` remains, which keeps the neighbour
  Last,         // erased; it was the last link to `qid`: the caller forgets the neighbour
};

// Erases the link `id` when it leads to `qid`.
template <class Links, class QidOf>
Erased erase(Links& links, std::size_t id, const ::qurel::protocol::QurelIdProto& qid, QidOf qid_of) {
  if (find(links, id, qid, qid_of) == nullptr) return Erased::None;
  links.erase(id);
  const bool other = std::ranges::any_of(links, [&](const auto& entry) { return qid_of(entry.second) == qid; });
  return other ? Erased::OtherRemains : Erased::Last;
}

}  // namespace qurel::net_protocol::links
