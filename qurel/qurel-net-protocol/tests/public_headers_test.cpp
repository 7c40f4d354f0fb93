// The headers the routing strategies include stay free of Asio's machinery, Beast, OpenSSL,
// ngtcp2, LZ4 and nlohmann's JSON (its forward declarations are allowed).
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/graph.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/protocol/tree.hpp>
#include <qurel/net/protocol/weights.hpp>

#if defined(BOOST_ASIO_VERSION) || defined(BOOST_ASIO_IO_CONTEXT_HPP) || defined(BOOST_ASIO_CO_SPAWN_HPP) || \
    defined(BOOST_ASIO_STEADY_TIMER_HPP)
#error "the strategies' headers must not include Asio's machinery"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the strategies' headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the strategies' headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the strategies' headers must not include ngtcp2"
#endif
#if defined(LZ4_VERSION_NUMBER)
#error "the strategies' headers must not include LZ4"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the strategies' headers must not include nlohmann's JSON"
#endif

#include <gtest/gtest.h>

namespace {

TEST(NetProtocolPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::net_protocol::LinkStateList list;
  EXPECT_TRUE(list.link_states.empty());
}

}  // namespace
