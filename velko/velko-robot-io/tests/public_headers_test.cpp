// The robot adapters' headers are included by the track setup: the JSON library, the fair wait
// and the media wire helpers stay in the sources.
#include <velko/robot_io/control_relay.hpp>
#include <velko/robot_io/lidar_sidecar.hpp>
#include <velko/robot_io/ros_control.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the robot adapters' headers",
                    nlohmann_json | asio_parallel_group | asio_udp | openssl | sodium | gstreamer | glib);

#include <gtest/gtest.h>

namespace {

TEST(RobotIoPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::robot_io::lidar_sidecar::calib_key("o", "r", "t"), "velko/o/r/lidar/t/calib");
}

}  // namespace
