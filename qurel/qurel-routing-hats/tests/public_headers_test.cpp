// The strategies' public headers stay free of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4
// and nlohmann's JSON: the runtime and the session layers include them.
#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/net/routing/hat/client.hpp>
#include <qurel/net/routing/hat/peer.hpp>

// qurel/asio/asio.hpp does not pull in Asio's version header: its include guards tell.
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

TEST(RoutingHatsPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::net::routing::hat::broker::HatFace face;
  EXPECT_EQ(face.next_id.load(), 1u);
  qurel::net::routing::hat::client::HatFace client_face;
  EXPECT_EQ(client_face.take_id(), 1u);
  qurel::net::routing::hat::peer::HatFace peer_face;
  EXPECT_EQ(peer_face.take_id(), 1u);
}

}  // namespace
