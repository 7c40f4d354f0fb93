// The transport core's headers are included by the media senders and the receiver: they must
// stay free of ISA-L (a private dependency), Asio and the JSON library.
#include <velko/transport_core/chunk_reassembler.hpp>
#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/rlnc.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the transport core's public headers", isal | asio | nlohmann);

#include <gtest/gtest.h>

namespace {

TEST(TransportCorePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::transport_core::gf256::mul(2, 0x80), 0x1D);  // x^8 reduced by 0x11D
}

}  // namespace
