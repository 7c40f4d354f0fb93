// The routing tables: the one shared state of a node's routing core.
//  - TablesLock (shared by the gateway and every face): `tables`, a writer-preferring
//    reader-writer lock over Tables; `ctrl_lock`, the control mutex over the InterestBook,
//    taken before the write lock by whoever changes the tables' structure (faces,
//    declarations, interests, strategy state); `queries_lock`, a writer-preferring lock over
//    the QueryBook. Lock order (declared on the members, checked by the lock analysis):
//    ctrl_lock, then tables, then queries_lock, then a resource's route-cache lock (a lock of
//    another object: stated here only); released in reverse. The data path takes only the
//    tables read lock, and none for a message it decided at the lock's current generation
//    (everything it decides from changes only under the write lock). No thread takes the
//    tables read lock twice: with writer preference the second take deadlocks as soon as a
//    writer waits (debug builds stop on it).
//    A poisoned lock is a broken invariant.
//  - Tables: the TablesData and the strategies, one per region.
//  - TablesData: the resource tree's root, the faces by id (iterated in ascending id), the
//    per-region HatTablesData, the timeouts, this node's id, the clock, the interceptor
//    factories and the route versions.
//  - HatTablesData: a region's multicast group faces and multicast peer faces, and its routes
//    version.
// Versions only grow and saturate instead of wrapping, so a stale cache never becomes valid
// again.
// Thread safety: the fields are guarded by the TablesLock as stated; interceptors_version is
// atomic.
#pragma once

#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/interest_book.hpp>
#include <qurel/net/routing/query_book.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/sync/thread_annotations.hpp>
#include <qurel/sync/writer_preferring_rw_lock.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace qurel::protocol {
class HLC;
}  // namespace qurel::protocol

namespace qurel::net::routing {

// +1, staying at the largest value once there.
constexpr std::uint64_t saturating_increment(std::uint64_t version) {
  return version == UINT64_MAX ? version : version + 1;
}

struct HatTablesData {
  // The faces of this region's multicast groups (not in the faces map).
  std::vector<std::shared_ptr<FaceState>> group_faces;
  // The faces of the peers seen on this region's multicast groups (not in the faces map).
  std::vector<std::shared_ptr<FaceState>> group_peer_faces;
  // The region's routes version.
  std::uint64_t version = 0;
};

namespace detail::tables {
// An atomic that can be moved while no other thread sees it: the tables are built, then
// moved once into their lock before they are shared.
struct MovableAtomicSize : std::atomic<std::size_t> {
  MovableAtomicSize() : std::atomic<std::size_t>(0) {}
  MovableAtomicSize(MovableAtomicSize&& other) noexcept
      : std::atomic<std::size_t>(other.load(std::memory_order_relaxed)) {}
  MovableAtomicSize& operator=(MovableAtomicSize&& other) noexcept {
    store(other.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};
}  // namespace detail::tables

class TablesData {
 public:
  // How the interceptor factories are made from the configuration (interceptor_factories;
  // tests give a failing one).
  using MakeInterceptors = std::function<QResult<InterceptorFactories>(const config::Config&)>;

  // The tables' "new": builds the interceptor factories from `config` (the error is returned
  // unchanged) and every field with its default; reads queries_default_timeout and
  // routing/interests/timeout (10000 ms when unset) and timestamping/drop_future_timestamp
  // (false when unset), once.
  static QResult<TablesData> create(const protocol::QurelIdProto& qid, std::shared_ptr<protocol::HLC> hlc,
                                    const config::Config& config, RegionMap<HatTablesData> hats,
                                    const MakeInterceptors& make_interceptors = interceptor_factories);

  TablesData(TablesData&&) noexcept;
  TablesData& operator=(TablesData&&) noexcept;
  ~TablesData();

  // Constant after creation.
  InterceptorFactories interceptors;
  std::chrono::milliseconds queries_default_timeout{10000};
  std::chrono::milliseconds interests_timeout{10000};
  protocol::QurelIdProto qid;
  std::shared_ptr<protocol::HLC> hlc;
  bool drop_future_timestamp = false;
  // The root of the resource tree: empty expression, no parent.
  std::shared_ptr<Resource> root_res;

  // Guarded by the control mutex and the tables write lock (read under the read lock).
  RegionMap<HatTablesData> hats;
  // Every open session face and unicast transport face, in ascending id.
  std::map<FaceId, std::shared_ptr<FaceState>> faces;
  // Set once, by Gateway::init_hats; routing never dereferences it.
  std::weak_ptr<RuntimeHandle> runtime;
  // The id of the next face; only grows.
  FaceId face_counter = 0;
  // The tables-wide routes version: the combined data route of a resource over all regions
  // is valid only for the version it was computed with.
  std::uint64_t routes_version = 0;

  // The interceptor version new face chains are built with; read with acquire ordering.
  detail::tables::MovableAtomicSize interceptors_version;

 private:
  explicit TablesData(const protocol::QurelIdProto& qid);
};

class Tables {
 public:
  using Hats = RegionMap<std::unique_ptr<hat::HatTrait>>;

  Tables(TablesData data, Hats hats);

  TablesData data;
  Hats hats;

  // For every resource, the nodes that declared subscribers (publishers, queryables,
  // queriers, tokens) on it, gathered over the strategies in map order. Entities declared
  // below this node (subscribers, queryables, tokens of a non-North strategy) get this node's
  // id added in the role of the North strategy's mode. Run under the tables read lock.
  ResourceMap<hat::Sources> sourced_subscribers() const;
  ResourceMap<hat::Sources> sourced_publishers() const;
  ResourceMap<hat::Sources> sourced_queryables() const;
  ResourceMap<hat::Sources> sourced_queriers() const;
  ResourceMap<hat::Sources> sourced_tokens() const;

  // `sources` with this node's id appended, in the list of the North strategy's mode, to every
  // entry whose sources are not all empty; unchanged for the North region. The North strategy
  // must exist.
  ResourceMap<hat::Sources> add_north_source(const Region& region, ResourceMap<hat::Sources> sources) const;
};

class TablesLock {
 public:
  explicit TablesLock(Tables tables);
  TablesLock(const TablesLock&) = delete;
  TablesLock& operator=(const TablesLock&) = delete;

  sync::WriterPreferringRwLock<Tables> tables QUREL_ACQUIRED_BEFORE(queries_lock);
  sync::CheckedMutex<InterestBook> ctrl_lock QUREL_ACQUIRED_BEFORE(tables, queries_lock);
  sync::WriterPreferringRwLock<QueryBook> queries_lock;

  // Releases what reference counting cannot: closes the resource tree from its root (parents,
  // children, face contexts), removes every face from the faces map and the group lists, and
  // empties each face's expression mappings and interests (pending current interests end
  // without a DeclareFinal). Takes the control mutex and the write lock; then lets every
  // group face's McastMux drop its face. The tables stay usable but empty.
  void close();
};

// The texts a poisoned routing lock stops with.
inline constexpr std::string_view kTablesLockPoisoned = "the routing tables lock is never poisoned";
inline constexpr std::string_view kCtrlLockPoisoned = "the routing control mutex is never poisoned";
inline constexpr std::string_view kQueriesLockPoisoned = "the routing queries lock is never poisoned";

}  // namespace qurel::net::routing
