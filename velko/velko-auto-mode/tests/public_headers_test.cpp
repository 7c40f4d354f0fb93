// The supervisor's headers are included by the chunked publisher's: the QUIC links, the
// network-state library, the JSON library and the fair wait's parallel group stay in the
// sources.
#include <velko/auto_mode/judge.hpp>
#include <velko/auto_mode/supervisor.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the wire-mode supervisor's headers",
                    asio_parallel_group | asio_udp | ngtcp2 | gnutls | openssl | nlohmann);

#include <gtest/gtest.h>

namespace {

TEST(AutoModePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::auto_mode::path_issue_text(velko::auto_mode::PathIssue::quic_ack_starvation),
            "quic_ack_starvation");
}

}  // namespace
