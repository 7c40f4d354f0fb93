#include <qurel/net/routing/face.hpp>

#include <qurel/log/log.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/task_controller.hpp>

#include <fmt/format.h>

#include <limits>

namespace qurel::net::routing {

void InterestState::set_finalized() {
  finalized = true;
  if (!res || !(options.subscribers_set() || options.queryables_set())) return;
  std::shared_ptr<FaceContext>* ctx = res->face_ctxs.get(face);
  if (ctx == nullptr) return;
  if (options.subscribers_set()) (*ctx)->subscriber_interest_finalized = true;
  if (options.queryables_set()) (*ctx)->queryable_interest_finalized = true;
}

FaceState::FaceState(FaceId id, const QurelIdProto& qid, WhatAmI whatami, const Region& region, bool is_local,
                     Bound bound, std::shared_ptr<primitives::EPrimitives> primitives,
                     std::shared_ptr<const transport::TransportMulticast> mcast_group, IngressSlot in_interceptors,
                     HatFaces hats)
    : id(id),
      qid(qid),
      whatami(whatami),
      region(region),
      is_local(is_local),
      bound(bound),
      primitives(std::move(primitives)),
      mcast_group(std::move(mcast_group)),
      in_interceptors(std::move(in_interceptors)),
      task_controller(std::make_unique<task::TaskController>()),
      hats(std::move(hats)) {}

FaceState::~FaceState() = default;

std::optional<message::ExprId> FaceState::get_next_local_id() {
  auto used = [&](message::ExprId id) { return local_mappings.contains(id) || remote_mappings.contains(id); };
  // A freed id below the hint is the lowest free one; drop those the party took again.
  while (!freed_below_hint_.empty()) {
    const message::ExprId id = *freed_below_hint_.begin();
    if (!used(id)) return id;
    freed_below_hint_.erase(freed_below_hint_.begin());
  }
  for (; next_id_hint_ <= std::numeric_limits<message::ExprId>::max(); ++next_id_hint_) {
    const auto id = static_cast<message::ExprId>(next_id_hint_);
    if (!used(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::shared_ptr<Resource>> FaceState::remove_remote_mapping(message::ExprId id) {
  std::optional<std::shared_ptr<Resource>> removed = remote_mappings.remove(id);
  if (removed && id < next_id_hint_ && !local_mappings.contains(id)) freed_below_hint_.insert(id);
  return removed;
}

void FaceState::clear_mappings(ExprMappings& mappings) {
  mappings.clear();
  // Rare (the face or the tables close): simply search from the start again.
  next_id_hint_ = 1;
  freed_below_hint_.clear();
}

std::string FaceState::to_string() const {
  return fmt::format("{}/{}:{}", region, protocol::short_id(qid), id);
}

std::string FaceState::debug_string() const {
  return fmt::format("FaceState {{ id: {}, qid: {}, region: {} }}", id, qid, region.debug_string());
}

FaceStateBuilder::FaceStateBuilder(FaceId id, const QurelIdProto& qid, const Region& region, Bound bound,
                                   std::shared_ptr<primitives::EPrimitives> primitives, HatFaces hats)
    : id_(id), qid_(qid), region_(region), bound_(bound), primitives_(std::move(primitives)), hats_(std::move(hats)) {}

FaceStateBuilder& FaceStateBuilder::whatami(WhatAmI whatami) {
  whatami_ = whatami;
  return *this;
}
FaceStateBuilder& FaceStateBuilder::is_local(bool is_local) {
  is_local_ = is_local;
  return *this;
}
FaceStateBuilder& FaceStateBuilder::mcast_group(std::shared_ptr<const transport::TransportMulticast> group) {
  mcast_group_ = std::move(group);
  return *this;
}
FaceStateBuilder& FaceStateBuilder::in_interceptors(IngressSlot slot) {
  in_interceptors_ = std::move(slot);
  return *this;
}

std::shared_ptr<FaceState> FaceStateBuilder::build() {
  return std::shared_ptr<FaceState>(new FaceState(id_, qid_, whatami_, region_, is_local_, bound_,
                                                  std::move(primitives_), std::move(mcast_group_),
                                                  std::move(in_interceptors_), std::move(hats_)));
}

WeakFace Face::downgrade() const { return WeakFace(tables, state); }

std::optional<Face> WeakFace::upgrade() const {
  std::shared_ptr<TablesLock> strong_tables = tables.lock();
  if (!strong_tables) return std::nullopt;
  std::shared_ptr<FaceState> strong_state = state.lock();
  if (!strong_state) return std::nullopt;
  return Face(std::move(strong_tables), std::move(strong_state));
}

}  // namespace qurel::net::routing
