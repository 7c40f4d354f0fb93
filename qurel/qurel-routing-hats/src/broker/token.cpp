// The broker's liveliness tokens: what its faces declare and what it tells faces that asked,
// the declaring face included.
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

const log::Target& token_target() {
  static const log::Target target{"qurel::net::routing::hat::broker::token"};
  return target;
}

}  // namespace

ResourceSet Hat::remote_tokens_matching(const TablesData& tables, const std::shared_ptr<Resource>& res) const {
  HatSpan span(token_target(), log::Level::trace);
  if (span.on()) {
    span.open("remote_tokens_matching", {{"self", region_.to_string()}, {"res", res ? res->expr() : "None"}});
  }
  ResourceSet found;
  for (const std::shared_ptr<FaceState>& face : owned_faces(tables)) {
    for (const auto& [id, token] : face_hat(*face).remote_tokens) {
      if (!res || Resource::matches(res, token)) found.insert(token);
    }
  }
  if (span.on()) span.ret(fmt::format("{} resources", found.size()));
  return found;
}

}  // namespace qurel::net::routing::hat::broker
