// The network graph's surface: every header the peer and router strategies may include (all of
// its headers: CMake refuses a configuration where one is missing here). They stay free of
// Asio's machinery, Beast, OpenSSL, ngtcp2, LZ4 and nlohmann's JSON (its forward declarations
// are allowed).
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/gossip.hpp>
#include <qurel/net/protocol/graph.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/protocol/tree.hpp>
#include <qurel/net/protocol/trees_worker.hpp>
#include <qurel/net/protocol/weights.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the strategies' headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(NetProtocolPublicHeaders, CompileWithoutHeavyLibraries) {
  qurel::net_protocol::LinkStateList list;
  EXPECT_TRUE(list.link_states.empty());
}

}  // namespace
