// Routes, destinations and route builders. A route is the list of destinations one message on
// one key is forwarded to; it is computed by the strategies once and cached per resource in a
// Routes, keyed by the region slot of the source face and the node id the source's strategy
// maps the message to, and valid only for the routes version it was computed with.
//  - Direction: one destination of a data route (face, the key as that face knows it, node id).
//  - QueryDirection: a query destination once the query is recorded as pending on the face.
//  - QueryTargetQabl: one queryable destination of a query route, with the region of the
//    strategy that produced it and the queryable information as this node reports it (absent
//    for strategies that produce targets without information).
//  - RouteBuilder<T>: assembles a route with at most one destination per face: the first
//    destination offered for a face wins.
//  - Routes<T>: one cache, always behind its own writer-preferring lock (RoutesLock<T>).
//  - KeyRoutes: the data routes of keys that have no resource, keyed by the key text, behind
//    its own writer-preferring lock (KeyRoutesLock).
// Routes are shared immutable lists: a reader keeps its handle after releasing the cache lock.
// Thread safety: Routes<T> none of its own (its RoutesLock guards it); the records are values.
#pragma once

#include <qurel/collections/int_hash_map.hpp>
#include <qurel/message/queryable_info.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/sync/writer_preferring_rw_lock.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel::net::routing {

struct Direction {
  std::shared_ptr<FaceState> dst_face;
  // Owns its suffix.
  message::WireExpr wire_expr;
  NodeId node_id = 0;
  // Noted by the routing core in the combined routes it caches (strategies leave it false):
  // the previous direction of the route has the same key and node id, so a message addressed
  // to that one needs no change for this one.
  bool same_address_as_previous = false;

  // "Direction { dst_face: .., wire_expr: .., node_id: .. }".
  std::string debug_string() const;
};

struct QueryDirection {
  Direction dir;
  message::RequestId rid = 0;
};

struct QueryTargetQabl {
  Direction dir;
  Region region;
  // None in the targets of the client and peer strategies.
  std::optional<message::QueryableInfoType> info;

  // The destination of `ctx`'s queryable for `expr`, or nothing when the face context holds
  // no queryable: the context's face, its best key for `expr`, node id 0, `region`, and the
  // information {complete: `complete` and the queryable's complete flag, distance: 0 for a
  // local session's face, else 1}.
  static std::optional<QueryTargetQabl> create(const FaceContext& ctx, RoutingExpr& expr, bool complete, Region region);
};

using DataRoute = std::vector<Direction>;
using QueryRoute = std::vector<QueryTargetQabl>;
using SharedDataRoute = std::shared_ptr<const DataRoute>;
using SharedQueryRoute = std::shared_ptr<const QueryRoute>;

// The key of `expr` toward face `face` as an owned wire expression: the best key of the
// expression's own resource with an empty suffix when the tree has it, else of the prefix with
// the suffix.
message::WireExpr best_key(RoutingExpr& expr, FaceId face);

template <class T>
class Routes {
 public:
  using Shared = std::shared_ptr<const T>;

  // Stores `route` for (region, node id), first dropping every cached route when `version`
  // is not the cache's. A slot's list is resized to exactly node_id + 1 entries: routes cached
  // for higher node ids of the slot are dropped and computed again when next needed.
  void set_route(std::uint64_t version, const Region& region, NodeId node_id, Shared route) {
    if (version != version_) {
      routes_.clear();
      version_ = version;
    }
    if (std::vector<Shared>* list = routes_.get(region)) {
      list->resize(static_cast<std::size_t>(node_id) + 1);
      (*list)[node_id] = std::move(route);
      return;
    }
    std::vector<Shared> list(static_cast<std::size_t>(node_id) + 1);
    list[node_id] = std::move(route);
    routes_.insert(region, std::move(list));
  }

  // The route cached for (region, node id), or null: also when the cache holds routes of
  // another version than `version`.
  Shared get_route(std::uint64_t version, const Region& region, NodeId node_id) const {
    if (version != version_) return nullptr;
    const std::vector<Shared>* list = routes_.get(region);
    if (list == nullptr || node_id >= list->size()) return nullptr;
    return (*list)[node_id];
  }

  // Drops every cached route (the version stays).
  void clear() { routes_.clear(); }

  std::uint64_t version() const { return version_; }

 private:
  RegionMap<std::vector<Shared>> routes_;
  std::uint64_t version_ = 0;
};

template <class T>
using RoutesLock = sync::WriterPreferringRwLock<Routes<T>>;

// The data routes of full keys that have no resource in the tree (a client forwards north the
// keys it publishes without declaring them: without a cache each put computes its route again).
// Valid for one routes version, as the resources' combined routes are: any other version is a
// miss, and storing at a new version drops every older entry; its owner empties it when any
// resource's routes are emptied. Bounded: storing a new key into a
// full cache drops every entry first, so a stream of distinct keys cannot grow it.
class KeyRoutes {
 public:
  static constexpr std::size_t kCapacity = 1024;

  SharedDataRoute get_route(std::uint64_t version, std::string_view key, const Region& region, NodeId node_id) const {
    if (version != version_) return nullptr;
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : it->second.get_route(version, region, node_id);
  }

  void set_route(std::uint64_t version, std::string_view key, const Region& region, NodeId node_id,
                 SharedDataRoute route) {
    if (version != version_) {
      routes_.clear();
      version_ = version;
    }
    auto it = routes_.find(key);
    if (it == routes_.end()) {
      if (routes_.size() >= kCapacity) routes_.clear();
      it = routes_.emplace(std::string(key), Routes<DataRoute>{}).first;
    }
    it->second.set_route(version, region, node_id, std::move(route));
  }

  // Drops every cached route (the version stays).
  void clear() { routes_.clear(); }

  std::size_t size() const { return routes_.size(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, Routes<DataRoute>, KeyHash, std::equal_to<>> routes_;
  std::uint64_t version_ = 0;
};

using KeyRoutesLock = sync::WriterPreferringRwLock<KeyRoutes>;

// The read-then-fill pattern of every route cache: the cached route for (region, node id) at
// `version` under the read lock; on a miss, under the write lock, checks again and otherwise
// stores what `compute()` returns (a Routes<T>::Shared). The caller holds the tables lock.
template <class T, class Compute>
std::shared_ptr<const T> get_or_compute_route(RoutesLock<T>& cache, std::uint64_t version, const Region& region,
                                              NodeId node_id, Compute&& compute) {
  if (auto hit = cache.read("a route cache lock is never poisoned")->get_route(version, region, node_id)) {
    return hit;
  }
  auto routes = cache.write("a route cache lock is never poisoned");
  if (auto hit = routes->get_route(version, region, node_id)) {
    return hit;
  }
  std::shared_ptr<const T> route = std::forward<Compute>(compute)();
  routes->set_route(version, region, node_id, route);
  return route;
}

template <class T>
class RouteBuilder {
 public:
  // Appends `make()` as the destination of face `face` unless the face already has one.
  template <class Make>
  void insert(FaceId face, Make&& make) {
    if (faces_.contains(face)) return;
    faces_.insert(face, Seen{});
    route_.push_back(std::forward<Make>(make)());
  }

  // As insert, but `make()` returns an optional destination and may decline (nothing): the
  // face then stays free for a later insert.
  template <class Make>
  void try_insert(FaceId face, Make&& make) {
    if (faces_.contains(face)) return;
    std::optional<T> dest = std::forward<Make>(make)();
    if (!dest) return;
    faces_.insert(face, Seen{});
    route_.push_back(std::move(*dest));
  }

  const std::vector<T>& route() const { return route_; }

  // The destinations so far, for a caller that completes the list itself; the face set is
  // dropped.
  std::vector<T> take() && { return std::move(route_); }

  // The finished route; the face set is dropped.
  std::shared_ptr<const std::vector<T>> build() && {
    return std::make_shared<const std::vector<T>>(std::move(route_));
  }

 private:
  struct Seen {};
  std::vector<T> route_;
  collections::IntHashMap<FaceId, Seen> faces_;
};

}  // namespace qurel::net::routing
