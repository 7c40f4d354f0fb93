// The headers the routing layer and the runtime include stay free of Asio's machinery, Beast,
// OpenSSL and LZ4: including them must not pull those in.
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_unicast.hpp>

#if defined(BOOST_ASIO_IO_CONTEXT_HPP)
#error "the transport's public headers must not include Asio's io_context"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the transport's public headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the transport's public headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the transport's public headers must not include ngtcp2"
#endif
#if defined(BOOST_ASIO_IP_UDP_HPP)
#error "the transport's public headers must not include a link kind's socket"
#endif
#if defined(LZ4_VERSION_NUMBER)
#error "the transport's public headers must not include LZ4"
#endif

#include <gtest/gtest.h>

namespace {

TEST(TransportPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::transport::TransportUnicast dead;
  EXPECT_EQ(dead.to_string(), "Transport unicast closed");
  qurel::transport::TransportMulticast dead_group;
  EXPECT_EQ(dead_group.to_string(), "Transport multicast closed");
}

}  // namespace
