// The runtime's public headers that the session layer and the bindings include everywhere
// stay free of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON.
#include <qurel/net/runtime/info.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/runtime/region.hpp>

// qurel/asio/asio.hpp does not pull in Asio's version header: its include guards tell.
#if defined(BOOST_ASIO_VERSION) || defined(BOOST_ASIO_IO_CONTEXT_HPP) || defined(BOOST_ASIO_CO_SPAWN_HPP) || \
    defined(BOOST_ASIO_STEADY_TIMER_HPP)
#error "the runtime's light headers must not include Asio's machinery"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the runtime's light headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the runtime's light headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the runtime's light headers must not include ngtcp2"
#endif
#if defined(LZ4_VERSION_NUMBER)
#error "the runtime's light headers must not include LZ4"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the runtime's light headers must not include nlohmann's JSON"
#endif

#include <gtest/gtest.h>

namespace {

TEST(NetRuntimePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", qurel::net::runtime::MatchingStatusType::queryables(false)), "Queryables(false)");
  EXPECT_EQ(qurel::net::runtime::kMulticastUnsupported,
            "Multicast is only supported in north peer & south router regions");
}

}  // namespace
