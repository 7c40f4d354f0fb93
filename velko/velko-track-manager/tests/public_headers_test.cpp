// The request and status records are read by the track worker and the request loop: their
// headers stay free of nlohmann's full JSON and of Asio (only the channel's header names it).
#include <velko/track_manager/track_request.hpp>
#include <velko/track_manager/track_status.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the track records' headers", nlohmann_json | asio);

#include <gtest/gtest.h>

namespace {

TEST(TrackManagerPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_TRUE(velko::track_manager::status_word::is_waiting("waiting_for_source"));
  EXPECT_FALSE(velko::track_manager::status_word::is_waiting("running"));
}

}  // namespace
