// The runtime's surface: every header the session API and the bindings may include (every
// header outside internal/; CMake refuses a configuration where one is missing here). They stay
// free of the runtime's view of its state (internal/: this test is compiled with a stand-in that
// fails the build) and of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON.
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/info.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/net/runtime/transport_events.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the runtime's headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(NetRuntimePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", qurel::net::runtime::MatchingStatusType::queryables(false)), "Queryables(false)");
  EXPECT_EQ(qurel::net::runtime::kMulticastUnsupported,
            "Multicast is only supported in north peer & south router regions");
}

}  // namespace
