#include <qurel/net/routing/tables.hpp>

#include <qurel/config/config.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <limits>

namespace qurel::net::routing {

namespace detail::tables {

// A configured timeout in milliseconds, 10000 when unset; a value beyond what a duration holds
// is taken as the longest one.
std::chrono::milliseconds timeout_ms(const std::optional<std::uint64_t>& configured) {
  constexpr std::uint64_t kDefault = 10000;
  const std::uint64_t ms = configured.value_or(kDefault);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

}  // namespace detail::tables

TablesData::TablesData(const protocol::QurelIdProto& qid) : qid(qid) {}
TablesData::TablesData(TablesData&&) noexcept = default;
TablesData& TablesData::operator=(TablesData&&) noexcept = default;
TablesData::~TablesData() = default;

QResult<TablesData> TablesData::create(const protocol::QurelIdProto& qid, std::shared_ptr<protocol::HLC> hlc,
                                       const config::Config& config, RegionMap<HatTablesData> hats,
                                       const MakeInterceptors& make_interceptors) {
  TablesData data(qid);
  data.interceptors = QTRY(make_interceptors(config));
  data.hats = std::move(hats);
  data.queries_default_timeout = detail::tables::timeout_ms(config.queries_default_timeout);
  data.interests_timeout = detail::tables::timeout_ms(config.routing.interests.timeout);
  data.root_res = Resource::new_root();
  data.hlc = std::move(hlc);
  data.drop_future_timestamp = config.timestamping.drop_future_timestamp.value_or(false);
  return data;
}

Tables::Tables(TablesData data, Hats hats) : data(std::move(data)), hats(std::move(hats)) {}

namespace detail::tables {

using SourcedOf = ResourceMap<hat::Sources> (hat::HatTrait::*)(const TablesData&) const;

// Gathers one sourced_* operation over every strategy in map order; `add_north` for the kinds
// declared below this node on its behalf (subscribers, queryables, tokens).
ResourceMap<hat::Sources> gather_sources(const Tables& tables, SourcedOf sourced, bool add_north) {
  ResourceMap<hat::Sources> result;
  tables.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
    ResourceMap<hat::Sources> of_hat = ((*hat).*sourced)(tables.data);
    if (add_north) of_hat = tables.add_north_source(region, std::move(of_hat));
    for (auto& [res, sources] : of_hat) {
      auto [entry, inserted] = result.try_emplace(res, sources);
      if (!inserted) entry->second.extend(sources);
    }
  });
  return result;
}

}  // namespace detail::tables

ResourceMap<hat::Sources> Tables::sourced_subscribers() const {
  return detail::tables::gather_sources(*this, &hat::HatTrait::sourced_subscribers, true);
}
ResourceMap<hat::Sources> Tables::sourced_publishers() const {
  return detail::tables::gather_sources(*this, &hat::HatTrait::sourced_publishers, false);
}
ResourceMap<hat::Sources> Tables::sourced_queryables() const {
  return detail::tables::gather_sources(*this, &hat::HatTrait::sourced_queryables, true);
}
ResourceMap<hat::Sources> Tables::sourced_queriers() const {
  return detail::tables::gather_sources(*this, &hat::HatTrait::sourced_queriers, false);
}
ResourceMap<hat::Sources> Tables::sourced_tokens() const {
  return detail::tables::gather_sources(*this, &hat::HatTrait::sourced_tokens, true);
}

ResourceMap<hat::Sources> Tables::add_north_source(const Region& region, ResourceMap<hat::Sources> sources) const {
  if (region.is_north()) return sources;
  const std::unique_ptr<hat::HatTrait>* north = hats.get(Region::north());
  QUREL_ASSERT(north != nullptr, "the routing tables always have a North strategy");
  const protocol::QurelIdProto own[] = {data.qid};
  const hat::Sources this_node = hat::Sources{}.with_mode(own, (*north)->mode());
  for (auto& [res, entry] : sources) {
    if (!entry.empty()) entry.extend(this_node);
  }
  return sources;
}

TablesLock::TablesLock(Tables tables) : tables(std::move(tables)) {}

void TablesLock::close() {
  // A group face's McastMux holds the face strongly: let go of it once the locks are released
  // (the face may go with it).
  std::vector<std::shared_ptr<primitives::EPrimitives>> group_muxes;
  {
  auto ctrl = ctrl_lock.lock(kCtrlLockPoisoned);
  auto guard = tables.write(kTablesLockPoisoned);
  TablesData& data = guard->data;
  Resource::close(data.root_res);
  auto release_face = [&](const std::shared_ptr<FaceState>& face) {
    face->data_route_memo.close();
    face->clear_mappings(face->local_mappings);
    face->clear_mappings(face->remote_mappings);
    face->remote_key_interests.clear();
    face->local_interests.clear();
    // Their clean-up tasks end quietly and let the tables go.
    for (auto& [id, entry] : ctrl->take_face(face->id)) entry.cancellation_token->cancel();
  };
  for (auto& [id, face] : data.faces) release_face(face);
  data.faces.clear();
  data.hats.for_each([&](const Region&, HatTablesData& hat_data) {
    for (const auto& face : hat_data.group_faces) {
      release_face(face);
      group_muxes.push_back(face->primitives);
    }
    for (const auto& face : hat_data.group_peer_faces) release_face(face);
    hat_data.group_faces.clear();
    hat_data.group_peer_faces.clear();
  });
  }
  for (const auto& mux : group_muxes) {
    if (auto* mcast = dynamic_cast<primitives::McastMux*>(mux.get())) mcast->clear_face();
  }
}

}  // namespace qurel::net::routing
