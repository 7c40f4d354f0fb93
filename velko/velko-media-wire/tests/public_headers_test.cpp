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

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the media wire headers", isal | asio | nlohmann);

#include <gtest/gtest.h>

namespace {

TEST(MediaWirePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(fmt::format("{}", velko::media_wire::WireMode::Reliable), "Reliable");
  EXPECT_EQ(fmt::format("{}", velko::media_wire::WireMode::Datagram), "Datagram");
}

}  // namespace
