// The headers nearly every file of the routing layers includes stay free of Asio's machinery,
// Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON (its forward declarations are allowed):
// including them must not pull those in.
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/data.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/hat/link_info.hpp>
#include <qurel/net/routing/hat/remote.hpp>
#include <qurel/net/routing/hat/remote_interest.hpp>
#include <qurel/net/routing/hat/sources.hpp>
#include <qurel/net/routing/interceptor/access_control/enforcer.hpp>
#include <qurel/net/routing/interceptor/access_control/policy.hpp>
#include <qurel/net/routing/interceptor/chain.hpp>
#include <qurel/net/routing/interceptor/downsampling.hpp>
#include <qurel/net/routing/interceptor/low_pass.hpp>
#include <qurel/net/routing/interceptor/qos_overwrite.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/local_resources.hpp>
#include <qurel/net/routing/namespace.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/net/routing/inter_region_filter.hpp>
#include <qurel/net/routing/queries.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_context.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/routing/tables.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the routing headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(RoutingPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::net::routing::RegionMap<int> map;
  map.insert(qurel::protocol::Region::local(), 1);
  EXPECT_EQ(map.slot_count(), 2u);
}

}  // namespace
