// LocalResources<Id, Res, Info>: what this node has declared toward one face, for one kind of
// declaration (subscribers with SubscriberInfo, queryables with QueryableInfoType), kept by the
// broker and peer strategies per face. Two kinds of entries:
//  - simple resources: one declaration per matching entity's resource, with the interest ids
//    it was declared for (none: only tracked as a member of aggregates, not declared itself);
//  - aggregated resources: one declaration of an aggregate interest's own key expression,
//    standing for every simple resource that intersects it, with the information folded over
//    those members (absent when it has none: then it is not declared).
// The table sends nothing: each operation returns the declarations, updates and undeclarations
// the caller sends. A simple and an aggregated resource of one key expression share one id.
// The maps and member sets iterate in insertion order, so reports come in a reproducible order
// and, among queryable members of equal completeness, the first member inserted decides the
// aggregate's distance.
// LocalResourceInfoTrait<Info> folds one member's information into an aggregate's:
//  - SubscriberInfo: present as soon as there is a member; a simple resource is never reported
//    again for a change of its information.
//  - QueryableInfoType: absent + (c, d) gives (u, d), u = c and the member's key includes the
//    aggregate's; an incomplete aggregate (D) with a complete member gives (true, d) when u,
//    else (false, min(D, d)); anything else leaves it unchanged. A simple resource already
//    declared for interests is reported again when its information changes.
// A broken invariant of the table (an aggregate member without entry, say) stops with a
// message: nothing here comes directly from outside input.
// Thread safety: none of its own; the owner holds the tables write lock.
#pragma once

#include <qurel/message/queryable_info.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel::net::routing {

// Whether `member`'s match list holds `aggregate`'s key expression (the two intersect).
bool local_resource_member_of(const std::shared_ptr<Resource>& member, const std::shared_ptr<Resource>& aggregate);
// Whether `member`'s key expression includes `aggregate`'s (false when either is the root).
bool local_resource_includes(const std::shared_ptr<Resource>& member, const std::shared_ptr<Resource>& aggregate);

template <class Info>
struct LocalResourceInfoTrait;

template <>
struct LocalResourceInfoTrait<hat::SubscriberInfo> {
  static constexpr bool kReportsSimpleChanges = false;
  static std::optional<hat::SubscriberInfo> aggregate(const std::optional<hat::SubscriberInfo>&,
                                                      const hat::SubscriberInfo&, bool) {
    return hat::SubscriberInfo{};
  }
};

template <>
struct LocalResourceInfoTrait<message::QueryableInfoType> {
  using Info = message::QueryableInfoType;
  static constexpr bool kReportsSimpleChanges = true;
  static std::optional<Info> aggregate(const std::optional<Info>& current, const Info& member,
                                       bool member_includes_aggregate) {
    const bool u = member.complete && member_includes_aggregate;
    if (!current) return Info{u, member.distance};
    if (current->complete || !member.complete) return current;
    if (u) return Info{true, member.distance};
    return Info{false, std::min(current->distance, member.distance)};
  }
};

namespace detail::local_resources {

// A map that iterates in insertion order, with lookup by the resource key.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using iterator = typename std::list<Entry>::iterator;
  using const_iterator = typename std::list<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(const K& key) {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : found->second;
  }
  const_iterator find(const K& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : const_iterator(found->second);
  }
  bool contains(const K& key) const { return index_.contains(key); }
  // Inserts at the end unless `key` is present; the entry either way.
  iterator emplace(K key, V value) {
    auto found = index_.find(key);
    if (found != index_.end()) return found->second;
    entries_.emplace_back(key, std::move(value));
    iterator it = std::prev(entries_.end());
    index_.emplace(std::move(key), it);
    return it;
  }
  // The entry's value, moved out; none when `key` is absent.
  std::optional<V> take(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    std::optional<V> value(std::move(found->second->second));
    entries_.erase(found->second);
    index_.erase(found);
    return value;
  }
  void erase(const K& key) { (void)take(key); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<K, iterator, ResourceKeyHash, ResourceKeyEqual> index_;
};

struct Unit {};

}  // namespace detail::local_resources

template <class Id, class Res, class Info>
class LocalResources {
  using Trait = LocalResourceInfoTrait<Info>;
  using ResSet = detail::local_resources::OrderedMap<Res, detail::local_resources::Unit>;

 public:
  using InterestId = std::uint32_t;
  using InterestIds = std::set<InterestId>;

  struct ResourceData {
    ResSet aggregated_in;
    InterestIds interests;
    Id id{};
    Info info{};
  };
  struct AggregatedResourceData {
    ResSet resources;
    InterestIds interests;
    Id id{};
    std::optional<Info> info;
  };
  // Declare `res` toward the face with `id` and `info` (again, when its information changed).
  struct InsertResult {
    Res res;
    Id id{};
    Info info{};
  };
  // `update` absent: undeclare `id`; present: declare `res` again with it.
  struct RemoveResult {
    Res res;
    Id id{};
    std::optional<Info> update;
  };
  // The aggregate's id, whether this call created it, and its information (absent: nothing to
  // declare yet).
  struct AggregateInsertResult {
    Id id{};
    bool created = false;
    std::optional<Info> info;
  };

  LocalResources() = default;

  // Inserts or merges the simple resource `res` with `info`; `next_id` (called at most once)
  // gives a fresh id. The id and what to send, in order.
  template <class NextId>
  std::pair<Id, std::vector<InsertResult>> insert_simple_resource(const Res& res, const Info& info, NextId&& next_id,
                                                                  const InterestIds& interests) {
    std::vector<InsertResult> reports;
    auto existing = simple_.find(res);
    if (existing != simple_.end()) {
      ResourceData& data = existing->second;
      data.interests.insert(interests.begin(), interests.end());
      if constexpr (Trait::kReportsSimpleChanges) {
        if (!data.interests.empty() && !(info == data.info)) reports.push_back(InsertResult{res, data.id, info});
      }
      data.info = info;
      for (const auto& [agg, unit] : data.aggregated_in) {
        AggregatedResourceData& agg_data = aggregate_of(agg);
        std::optional<Info> updated = recompute_info(agg, agg_data);
        if (updated != agg_data.info) {
          agg_data.info = updated;
          if (updated) reports.push_back(InsertResult{agg, agg_data.id, *updated});
        }
      }
      return {data.id, std::move(reports)};
    }
    auto same_key = aggregated_.find(res);
    const Id id = same_key != aggregated_.end() ? same_key->second.id : static_cast<Id>(next_id());
    ResourceData data;
    data.interests = interests;
    data.id = id;
    data.info = info;
    for (auto& [agg, agg_data] : aggregated_) {
      if (!local_resource_member_of(res, agg)) continue;
      std::optional<Info> folded = Trait::aggregate(agg_data.info, info, local_resource_includes(res, agg));
      if (folded != agg_data.info) {
        agg_data.info = folded;
        reports.push_back(InsertResult{agg, agg_data.id, *folded});
      }
      agg_data.resources.emplace(res, {});
      data.aggregated_in.emplace(agg, {});
    }
    const bool declared = !data.interests.empty();
    simple_.emplace(res, std::move(data));
    if (declared) reports.push_back(InsertResult{res, id, info});
    return {id, std::move(reports)};
  }

  // The subscriber form: the information has no content.
  template <class NextId>
    requires std::is_same_v<Info, hat::SubscriberInfo>
  std::pair<Id, std::vector<InsertResult>> insert_simple_resource(const Res& res, NextId&& next_id,
                                                                  const InterestIds& interests) {
    return insert_simple_resource(res, Info{}, std::forward<NextId>(next_id), interests);
  }

  template <class NextId>
  AggregateInsertResult insert_aggregated_resource(const Res& res, NextId&& next_id, const InterestIds& interests) {
    auto existing = aggregated_.find(res);
    if (existing != aggregated_.end()) {
      existing->second.interests.insert(interests.begin(), interests.end());
      return AggregateInsertResult{existing->second.id, false, existing->second.info};
    }
    AggregatedResourceData data;
    data.interests = interests;
    for (auto& [member, member_data] : simple_) {
      if (!local_resource_member_of(member, res)) continue;
      data.resources.emplace(member, {});
      member_data.aggregated_in.emplace(res, {});
    }
    auto same_key = simple_.find(res);
    data.id = same_key != simple_.end() ? same_key->second.id : static_cast<Id>(next_id());
    data.info = recompute_info(res, data);
    AggregatedResourceData& stored = aggregated_.emplace(res, std::move(data))->second;
    return AggregateInsertResult{stored.id, true, stored.info};
  }

  std::vector<RemoveResult> remove_simple_resource(const Res& res) {
    std::vector<RemoveResult> reports;
    std::optional<ResourceData> data = simple_.take(res);
    if (!data) return reports;
    if (!data->interests.empty()) reports.push_back(RemoveResult{res, data->id, std::nullopt});
    for (const auto& [agg, unit] : data->aggregated_in) {
      AggregatedResourceData& agg_data = aggregate_of(agg);
      agg_data.resources.erase(res);
      std::optional<Info> updated = recompute_info(agg, agg_data);
      if (updated != agg_data.info) {
        agg_data.info = updated;
        reports.push_back(RemoveResult{agg, agg_data.id, updated});
      }
    }
    return reports;
  }

  bool remove_aggregated_resource_interest(const Res& res, InterestId interest_id) {
    auto found = aggregated_.find(res);
    if (found == aggregated_.end() || found->second.interests.erase(interest_id) == 0) return false;
    if (!found->second.interests.empty()) return true;
    std::optional<AggregatedResourceData> data = aggregated_.take(res);
    for (const auto& [member, unit] : data->resources) {
      auto member_it = simple_.find(member);
      QUREL_ASSERT(member_it != simple_.end(), "every member of an aggregate has a simple entry");
      member_it->second.aggregated_in.erase(res);
      if (member_it->second.aggregated_in.empty() && member_it->second.interests.empty()) simple_.erase(member);
    }
    return true;
  }

  // Drops `interest_id` from every simple entry; an entry it leaves with no interest id and in
  // no aggregate goes. Nothing is reported: withdrawing an interest sends no undeclaration.
  void remove_simple_resources_interest(InterestId interest_id) {
    std::vector<Res> gone;
    for (auto& [res, data] : simple_) {
      if (data.interests.erase(interest_id) != 0 && data.interests.empty() && data.aggregated_in.empty()) {
        gone.push_back(res);
      }
    }
    for (const Res& res : gone) simple_.erase(res);
  }

  // The fold of the members' information over `agg`, from absent, in member order.
  std::optional<Info> recompute_info(const Res& agg, const AggregatedResourceData& data) const {
    std::optional<Info> info;
    for (const auto& [member, unit] : data.resources) {
      auto member_it = simple_.find(member);
      QUREL_ASSERT(member_it != simple_.end(), "every member of an aggregate has a simple entry");
      info = Trait::aggregate(info, member_it->second.info, local_resource_includes(member, agg));
    }
    return info;
  }

  // Read access for the owner (ids and information it declared).
  const ResourceData* simple(const Res& res) const {
    auto found = simple_.find(res);
    return found == simple_.end() ? nullptr : &found->second;
  }
  const AggregatedResourceData* aggregated(const Res& res) const {
    auto found = aggregated_.find(res);
    return found == aggregated_.end() ? nullptr : &found->second;
  }
  std::size_t simple_size() const { return simple_.size(); }
  std::size_t aggregated_size() const { return aggregated_.size(); }

 private:
  AggregatedResourceData& aggregate_of(const Res& agg) {
    auto found = aggregated_.find(agg);
    QUREL_ASSERT(found != aggregated_.end(), "every aggregate a simple resource is in has an entry");
    return found->second;
  }

  detail::local_resources::OrderedMap<Res, ResourceData> simple_;
  detail::local_resources::OrderedMap<Res, AggregatedResourceData> aggregated_;
};

using LocalSubscribers = LocalResources<std::uint32_t, std::shared_ptr<Resource>, hat::SubscriberInfo>;
using LocalQueryables = LocalResources<std::uint32_t, std::shared_ptr<Resource>, message::QueryableInfoType>;

}  // namespace qurel::net::routing
