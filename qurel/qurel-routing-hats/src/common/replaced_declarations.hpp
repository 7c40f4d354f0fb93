// A face that declares an id again on another resource replaces the id's entry without
// undeclaring the old one: while the face lives, its mark on the old resource stays as it was.
// When no other id of the face names that resource, no undeclaration can reach it any more, so
// the face keeps it aside and its close clears the mark and hands the resource to the core's
// withdrawal with the others; otherwise routes would still lead to the closed face and its
// token would outlive it. Private to the library.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/net/routing/resource_key.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace qurel::net::routing::hat {

// Files `entry` under `id` in `entries` (a face's declarations by id; `res_of` gives the
// resource of an entry). A resource an id leaves joins `replaced` when no other entry names
// it; the filed resource leaves `replaced`, an entry holds its mark again.
template <class Entries, class ResOf>
void file_declaration(Entries& entries, ResourceSet& replaced, message::EntityId id,
                      typename Entries::mapped_type entry, ResOf res_of) {
  if (!replaced.empty()) replaced.erase(res_of(entry));
  auto [filed, inserted] = entries.try_emplace(id, entry);
  if (inserted) return;
  std::shared_ptr<Resource> old = res_of(filed->second);
  filed->second = std::move(entry);
  const auto names_old = [&](const auto& other) { return ResourceKeyEqual{}(res_of(other.second), old); };
  if (std::ranges::none_of(entries, names_old)) replaced.insert(std::move(old));
}

// At the face's close: empties `replaced` into `gone`, `clear(res)` clearing the face's mark
// on each. (No id names them, so their marks are still set, unless an earlier withdrawal of the
// close already took the face's whole context off the resource.)
template <class Clear>
void drain_replaced(ResourceSet& replaced, ResourceSet& gone, Clear clear) {
  while (!replaced.empty()) {
    std::shared_ptr<Resource> res = std::move(replaced.extract(replaced.begin()).value());
    clear(res);
    gone.insert(std::move(res));
  }
}

}  // namespace qurel::net::routing::hat
