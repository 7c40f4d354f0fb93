// Name tables and expectation texts of the foundation types, for the configuration readers
// that report "invalid type: {}, expected {}" / "invalid value: {}, expected {}" /
// "unknown variant `{}`, expected {}" with them. The readers fill in the value description
// and the position; these texts are the "expected" part, used exactly as they stand.
#pragma once

#include <array>
#include <string_view>

namespace qurel::config::config_names {

// WhatAmI, in this order.
inline constexpr std::array<std::string_view, 3> kWhatAmI = {"router", "peer", "client"};
// A WhatAmI given as something other than a string.
inline constexpr std::string_view kWhatAmIExpectation = "either 'router', 'peer' or 'client'";

// A WhatAmIMatcher element string that is not a role name.
inline constexpr std::string_view kWhatAmIMatcherElementExpectation = "one of ('router', 'peer', 'client')";
// A WhatAmIMatcher given as something other than an array.
inline constexpr std::string_view kWhatAmIMatcherExpectation = "a list of whatami variants ('router', 'peer', 'client')";

// Bits, in code order.
inline constexpr std::array<std::string_view, 4> kBits = {"8bit", "16bit", "32bit", "64bit"};
inline constexpr std::string_view kBitsExpectation = "either '8bit', '16bit', '32bit', '64bit'.";

// A node id given as something other than a string.
inline constexpr std::string_view kQurelIdExpectation = "An hex string of 1-16 bytes";

// A region name (or a key expression) given as something other than a string.
inline constexpr std::string_view kStringExpectation = "a string";

}  // namespace qurel::config::config_names
