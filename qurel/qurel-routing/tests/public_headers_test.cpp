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

// qurel/asio/asio.hpp does not pull in Asio's version header: its include guards tell.
#if defined(BOOST_ASIO_VERSION) || defined(BOOST_ASIO_IO_CONTEXT_HPP) || defined(BOOST_ASIO_CO_SPAWN_HPP) || \
    defined(BOOST_ASIO_STEADY_TIMER_HPP)
#error "the routing headers must not include Asio's machinery"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the routing headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the routing headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the routing headers must not include ngtcp2"
#endif
#if defined(LZ4_VERSION_NUMBER)
#error "the routing headers must not include LZ4"
#endif
// nlohmann/json_fwd.hpp (which Sources' JSON form is declared over) defines the version macros
// too: the include guard of the full library is what tells them apart.
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the routing headers must not include nlohmann's JSON"
#endif

#include <gtest/gtest.h>

namespace {

TEST(RoutingPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::net::routing::RegionMap<int> map;
  map.insert(qurel::protocol::Region::local(), 1);
  EXPECT_EQ(map.slot_count(), 2u);
}

}  // namespace
