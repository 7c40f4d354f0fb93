#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include "dispatcher/resource_ids.hpp"

#include <initializer_list>
#include <optional>
#include <string>

namespace qurel::net::routing {

namespace detail::token {

constexpr const char* kInterestsTarget = "qurel::net::routing::dispatcher::interests";

hat::HatTrait& hat_of(Tables& t, const Region& region) {
  std::unique_ptr<hat::HatTrait>* hat = t.hats.get(region);
  QUREL_ASSERT(hat != nullptr, "a region named by a strategy always has a strategy");
  return **hat;
}

}  // namespace detail::token

namespace dt = detail::token;

void Face::declare_final(DeclarationSink& sink, std::optional<message::InterestId> interest_id) {
  if (!interest_id) {
    QLOG(error, kFaceLogTarget, "Received DeclareFinal without interest id");
    return;
  }
  auto t = tables->tables.write(kTablesLockPoisoned);
  std::optional<log::Span> span;
  if (log::enabled(kFaceLogTarget, log::Level::debug)) {
    span.emplace("declare_final",
                 std::initializer_list<log::SpanField>{{"interest_id", std::to_string(*interest_id)}});
  }
  if (!state->region.is_north()) {
    QLOG(error, dt::kInterestsTarget, "Received DeclareFinal from south-bound face");
    return;
  }
  DispatchContext ctx{tables, t->data, state, sink};
  hat::HatTrait& north = dt::hat_of(*t, Region::north());
  north.disable_all_routes(t->data);
  std::optional<hat::DeclareFinalRoute> route = north.route_declare_final(ctx, *interest_id);
  if (route) dt::hat_of(*t, route->src_region).send_declare_final(ctx, route->src_interest_id, route->src);
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
