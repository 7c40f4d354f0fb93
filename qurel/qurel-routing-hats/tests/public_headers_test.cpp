// The strategies' public headers stay free of Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4
// and nlohmann's JSON: the runtime and the session layers include them.
#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/net/routing/hat/client.hpp>
#include <qurel/net/routing/hat/peer.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the strategies' headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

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
