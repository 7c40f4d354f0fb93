// The broker's queryables: what its faces declare with its information, what it tells faces
// that asked, the query routes of its region and the matching status of a session's querier.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include "broker/broker_ops.hpp"
#include "common/hat_span.hpp"

#include <fmt/format.h>

namespace qurel::net::routing::hat::broker {

namespace {

const log::Target& queries_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::queries"};
  return target;
}

}  // namespace

ResourceMap<message::QueryableInfoType> Hat::remote_queryables_matching(const TablesData& tables,
                                                                        const std::shared_ptr<Resource>& res) const {
  HatSpan span(queries_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_queryables_matching", {{"self", region_.to_string()}, {"res", res ? res->expr() : "None"}});
  }
  ResourceMap<message::QueryableInfoType> found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, qabl] : face_hat(*face).remote_qabls) {
      const auto& [qabl_res, info] = qabl;
      if (!qabl_res->has_context() || (res && !Resource::matches(res, qabl_res))) continue;
      auto [entry, inserted] = found.emplace(qabl_res, info);
      if (!inserted) entry->second = merge_qabl_infos(entry->second, info);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

}  // namespace qurel::net::routing::hat::broker
