// The media wire headers are included by every sender and receiver: they must stay free of
// ISA-L, Asio and the JSON library.
#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/media_wire/nack_report.hpp>
#include <velko/media_wire/whole_frame.hpp>
#include <velko/media_wire/wire_mode.hpp>

#if defined(_ERASURE_CODE_H_) || defined(_GF_VECT_MUL_H)
#error "the media wire headers must not include ISA-L"
#endif
#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
#error "the media wire headers must not include Asio"
#endif
#if defined(NLOHMANN_JSON_VERSION_MAJOR)
#error "the media wire headers must not include nlohmann-json"
#endif

#include <gtest/gtest.h>

namespace {

TEST(MediaWirePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", velko::media_wire::WireMode::Reliable), "Reliable");
  EXPECT_EQ(fmt::format("{}", velko::media_wire::WireMode::Datagram), "Datagram");
}

}  // namespace
