// The runtime's public headers that the session layer and the bindings include everywhere
// stay free of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON.
#include <qurel/net/runtime/info.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/runtime/region.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the runtime's light headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(NetRuntimePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", qurel::net::runtime::MatchingStatusType::queryables(false)), "Queryables(false)");
  EXPECT_EQ(qurel::net::runtime::kMulticastUnsupported,
            "Multicast is only supported in north peer & south router regions");
}

}  // namespace
