// The strategies' surface: the one header the runtime includes (every header outside
// internal/; CMake refuses a configuration where one is missing here), the factory of the
// strategies it hands to the gateway. The strategies' own classes stay internal (this test is
// compiled with a stand-in for each of them that fails the build), and the surface stays free of
// Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON.
#include <qurel/net/routing/hats/default_hat_factory.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the strategies' headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace routing = qurel::net::routing;
using qurel::protocol::Region;
using qurel::protocol::WhatAmI;

// What the runtime learns of each strategy, before its initialisation, through the interface
// alone.
TEST(RoutingHatsPublicHeaders, TheFactoryMakesEachKindForItsRegion) {
  struct Case {
    routing::HatKind kind;
    Region region;
    WhatAmI mode;
    bool answers_session_matching;
  };
  const Case cases[] = {
      {.kind = routing::HatKind::Client, .region = Region::north(), .mode = WhatAmI::Client,
       .answers_session_matching = false},
      {.kind = routing::HatKind::Broker, .region = Region::local(), .mode = WhatAmI::Client,
       .answers_session_matching = true},
      {.kind = routing::HatKind::Peer, .region = Region::south(0, WhatAmI::Peer), .mode = WhatAmI::Peer,
       .answers_session_matching = false},
      {.kind = routing::HatKind::Router, .region = Region::south(1, WhatAmI::Router), .mode = WhatAmI::Router,
       .answers_session_matching = false},
  };
  const routing::HatFactory factory = routing::hat::default_hat_factory();
  for (const Case& c : cases) {
    SCOPED_TRACE(routing::hat_kind_name(c.kind));
    const std::unique_ptr<routing::hat::HatTrait> hat = factory(c.kind, c.region);
    ASSERT_NE(hat, nullptr);
    // (Its region is read only once the gateway has initialised it.)
    EXPECT_EQ(hat->mode(), c.mode);
    EXPECT_EQ(hat->session_matching() != nullptr, c.answers_session_matching);
  }
}

}  // namespace
