// RegionMap<T>: one optional element per region, indexed by the region's slot: North 0,
// Local 1, South(index i, role r) 2 + 3i + (router 0, peer 1, client 2). Holds the strategies,
// their per-region table data and every per-region context and cache. Iteration ("map
// order") is slot order over the occupied slots.
// partition_mut/partition split off one region's element from a map of references to all the
// others (the region's own slot empty); for a map of owning pointers (unique_ptr, shared_ptr)
// the references are plain pointers to the pointees, so a strategy sees its neighbours as
// RegionMap<HatTrait*>.
// Thread safety: none of its own; the owner guards it.
#pragma once

#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/assert.hpp>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qurel::net::routing {

using protocol::Region;

// The slot of `region` in every RegionMap.
constexpr std::size_t region_slot(const Region& region) {
  switch (region.kind()) {
    case Region::Kind::North: return 0;
    case Region::Kind::Local: return 1;
    case Region::Kind::South: break;
  }
  std::size_t role = 2;
  if (region.role() == protocol::WhatAmI::Router) role = 0;
  if (region.role() == protocol::WhatAmI::Peer) role = 1;
  return 2 + 3 * region.index() + role;
}

// The region whose slot is `slot` (the inverse of region_slot).
constexpr Region region_of_slot(std::size_t slot) {
  if (slot == 0) return Region::north();
  if (slot == 1) return Region::local();
  const std::size_t k = (slot - 2) % 3;
  const protocol::WhatAmI role = k == 0 ? protocol::WhatAmI::Router
                                 : k == 1 ? protocol::WhatAmI::Peer
                                          : protocol::WhatAmI::Client;
  return Region::south((slot - 2) / 3, role);
}

namespace detail::region_map {
// What partition gives for an element: a plain pointer to the pointee of an owning pointer,
// else a pointer to the element itself.
template <class T>
struct Ref {
  using type = T*;
  static T* of(T& element) { return &element; }
};
template <class U, class D>
struct Ref<std::unique_ptr<U, D>> {
  using type = U*;
  static U* of(const std::unique_ptr<U, D>& element) { return element.get(); }
};
template <class U>
struct Ref<std::shared_ptr<U>> {
  using type = U*;
  static U* of(const std::shared_ptr<U>& element) { return element.get(); }
};
template <class T>
struct Ref<const T> {
  using type = std::add_pointer_t<std::add_const_t<std::remove_pointer_t<typename Ref<T>::type>>>;
  static type of(const T& element) { return Ref<T>::of(const_cast<T&>(element)); }
};
}  // namespace detail::region_map

template <class T>
class RegionMap {
 public:
  // The reference type of partition_mut's other slots (and its own element, dereferenced).
  using Ref = typename detail::region_map::Ref<T>::type;
  using ConstRef = typename detail::region_map::Ref<const T>::type;

  RegionMap() = default;
  // An empty map, then each pair inserted in order.
  RegionMap(std::initializer_list<std::pair<Region, T>> pairs) {
    for (const auto& [region, element] : pairs) insert(region, element);
  }
  template <class Range>
  static RegionMap from_pairs(Range&& pairs) {
    RegionMap map;
    for (auto&& [region, element] : pairs) map.insert(region, std::forward<decltype(element)>(element));
    return map;
  }

  // Stores `element` at the region's slot, growing the map with empty slots as needed;
  // returns the element it replaced.
  std::optional<T> insert(const Region& region, T element) {
    const std::size_t slot = region_slot(region);
    if (slot >= slots_.size()) slots_.resize(slot + 1);
    std::optional<T> previous = std::move(slots_[slot]);
    slots_[slot].emplace(std::move(element));
    return previous;
  }

  // The element of an occupied slot; an absent one is a broken invariant.
  T& operator[](const Region& region) { return at_slot(region_slot(region)); }
  const T& operator[](const Region& region) const { return const_cast<RegionMap&>(*this)[region]; }
  T& at_slot(std::size_t slot) {
    QUREL_ASSERT(slot < slots_.size() && slots_[slot].has_value(), "a region map is indexed only at occupied slots");
    return *slots_[slot];
  }
  const T& at_slot(std::size_t slot) const { return const_cast<RegionMap&>(*this).at_slot(slot); }

  // The element of the region's slot, or nullptr.
  T* get(const Region& region) { return get_slot(region_slot(region)); }
  const T* get(const Region& region) const { return const_cast<RegionMap&>(*this).get(region); }
  T* get_slot(std::size_t slot) { return slot < slots_.size() && slots_[slot] ? &*slots_[slot] : nullptr; }
  const T* get_slot(std::size_t slot) const { return const_cast<RegionMap&>(*this).get_slot(slot); }
  bool contains(const Region& region) const { return get(region) != nullptr; }

  // The number of slots, occupied or not (one past the highest slot ever inserted).
  std::size_t slot_count() const { return slots_.size(); }
  // The number of occupied slots.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& slot : slots_) n += slot.has_value() ? 1 : 0;
    return n;
  }

  template <class Own, class OtherRef>
  struct Partition {
    Own own;
    RegionMap<OtherRef> others;
  };

  // The region's element and references to every other occupied slot, the region's own slot
  // empty; none when the region's slot lies beyond the map. An empty own slot inside the map
  // is a broken invariant.
  std::optional<Partition<Ref, Ref>> partition_mut(const Region& region) {
    const std::size_t own = region_slot(region);
    if (own >= slots_.size()) return std::nullopt;
    QUREL_ASSERT(slots_[own].has_value(), "a region map is partitioned only at an occupied slot");
    Partition<Ref, Ref> result{detail::region_map::Ref<T>::of(*slots_[own]), {}};
    result.others.slots_.resize(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (i != own && slots_[i]) result.others.slots_[i].emplace(detail::region_map::Ref<T>::of(*slots_[i]));
    }
    return result;
  }
  std::optional<Partition<ConstRef, ConstRef>> partition(const Region& region) const {
    const std::size_t own = region_slot(region);
    if (own >= slots_.size()) return std::nullopt;
    QUREL_ASSERT(slots_[own].has_value(), "a region map is partitioned only at an occupied slot");
    Partition<ConstRef, ConstRef> result{detail::region_map::Ref<const T>::of(*slots_[own]), {}};
    result.others.slots_.resize(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (i != own && slots_[i]) result.others.slots_[i].emplace(detail::region_map::Ref<const T>::of(*slots_[i]));
    }
    return result;
  }

  // Visits (region, element) of every occupied slot in slot order.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) f(region_of_slot(i), *slots_[i]);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) f(region_of_slot(i), *slots_[i]);
    }
  }

  // The occupied elements in slot order ("values").
  std::vector<T*> values() {
    std::vector<T*> out;
    for (auto& slot : slots_) {
      if (slot) out.push_back(&*slot);
    }
    return out;
  }
  std::vector<const T*> values() const {
    std::vector<const T*> out;
    for (const auto& slot : slots_) {
      if (slot) out.push_back(&*slot);
    }
    return out;
  }
  // The regions of the occupied slots, in slot order.
  std::vector<Region> regions() const {
    std::vector<Region> out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) out.push_back(region_of_slot(i));
    }
    return out;
  }

  void clear() { slots_.clear(); }

 private:
  template <class>
  friend class RegionMap;

  std::vector<std::optional<T>> slots_;
};

}  // namespace qurel::net::routing
