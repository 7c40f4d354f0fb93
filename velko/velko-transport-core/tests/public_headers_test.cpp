// The transport core's headers are included by the media senders and the receiver: they must
// stay free of ISA-L (a private dependency), Asio and the JSON library.
#include <velko/transport_core/chunk_reassembler.hpp>
#include <velko/transport_core/gf256.hpp>
#include <velko/transport_core/rlnc.hpp>

#if defined(_ERASURE_CODE_H_) || defined(_GF_VECT_MUL_H)
#error "the transport core's public headers must not include ISA-L"
#endif
#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
#error "the transport core's public headers must not include Asio"
#endif
#if defined(NLOHMANN_JSON_VERSION_MAJOR)
#error "the transport core's public headers must not include nlohmann-json"
#endif

#include <gtest/gtest.h>

namespace {

TEST(TransportCorePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::transport_core::gf256::mul(2, 0x80), 0x1D);  // x^8 reduced by 0x11D
}

}  // namespace
