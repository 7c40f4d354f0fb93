// The runtime's headers are included by every track worker, the robot and the Python classes:
// the fair wait's parallel group stays in the sources, and nothing of the session API or the
// QUIC links comes along.
#include <velko/rt/fair_select.hpp>
#include <velko/rt/panic_text.hpp>
#include <velko/rt/runtime.hpp>

#if defined(BOOST_ASIO_EXPERIMENTAL_PARALLEL_GROUP_HPP)
#error "the runtime's headers must not include Asio's parallel group"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the runtime's headers must not include nlohmann's full JSON"
#endif

#include <gtest/gtest.h>

namespace {

TEST(RtPublicHeaders, CompileWithoutTheParallelGroup) { EXPECT_EQ(velko::rt::current(), nullptr); }

}  // namespace
