// The robot's name when the configuration names none: "robot-" and five characters, each drawn
// uniformly from the 62 ASCII letters and digits and then lowered (so lower-case letters come
// twice as often as digits).
// Thread safety: each thread draws from a generator of its own, seeded from the OS.
#pragma once

#include <string>

namespace velko::config {

std::string generate_robot_name();

}  // namespace velko::config
