#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::net::routing::hat::broker {

namespace {

// A broker region is never North: the core sends it none of the upstream interest operations.
[[noreturn]] void north_bound_broker_hat() {
  ::qurel::detail::assert_failed("internal error: entered unreachable code: north-bound broker hat", "false",
                                 std::source_location::current());
}

}  // namespace

RouteInterestResult Hat::route_interest(DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                                        const Remote&) {
  north_bound_broker_hat();
}

void Hat::route_interest_final(DispatchContext&, const message::Interest&, const RemoteInterest&) {
  north_bound_broker_hat();
}

std::optional<DeclareFinalRoute> Hat::route_declare_final(DispatchContext&, message::InterestId) {
  north_bound_broker_hat();
}

RouteCurrentDeclareResult Hat::route_current_token(DispatchContext&, message::InterestId,
                                                   const std::shared_ptr<Resource>&) {
  north_bound_broker_hat();
}

}  // namespace qurel::net::routing::hat::broker
