// The routing core's surface: every header the floors above may include (every header outside
// internal/; CMake refuses a configuration where one is missing here). The strategies build on
// the strategy interface; the runtime and the session use the faces' primitives, the gateway,
// localities, namespaces and the runtime handle, and the admin space's listings read the tables,
// the resources and the strategies' sources. They stay free of the core's machinery (the headers
// under internal/: this test is compiled with a stand-in for each of them that fails the build)
// and of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON (its forward
// declarations are allowed), since nearly every file of the layers above includes them.

// The strategy interface.
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/hat/link_info.hpp>
#include <qurel/net/routing/hat/remote.hpp>
#include <qurel/net/routing/hat/remote_interest.hpp>
#include <qurel/net/routing/hat/sources.hpp>
#include <qurel/net/routing/interest_book.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/local_resources.hpp>
#include <qurel/net/routing/query_book.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>

// What the runtime and the session use (and, for the admin space, the tables, the resources and
// hat/sources.hpp above).
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/net/routing/namespace.hpp>
#include <qurel/net/routing/runtime_handle.hpp>

// The vocabulary the headers above share.
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/net/routing/routing_context.hpp>
#include <qurel/net/routing/text_forms.hpp>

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
