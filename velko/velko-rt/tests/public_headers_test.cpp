// The runtime's headers are included by every track worker, the robot and the Python classes:
// the fair wait's parallel group stays in the sources, and nothing of the session API or the
// QUIC links comes along.
#include <velko/rt/fair_select.hpp>
#include <velko/rt/panic_text.hpp>
#include <velko/rt/runtime.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the runtime's headers", asio_parallel_group | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(RtPublicHeaders, CompileWithoutTheParallelGroup) { EXPECT_EQ(velko::rt::current(), nullptr); }

}  // namespace
