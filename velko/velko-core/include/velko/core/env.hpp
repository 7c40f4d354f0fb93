// Settings read from the environment: a variable's text, and on/off settings. An on/off value
// is trimmed of Unicode white space and compared without regard to ASCII case: "0", "no", "off"
// and "false" mean off, any other value on, and the empty value what the caller says (the
// settings differ there).
// Thread safety: reads the environment; safe unless another thread changes it meanwhile.
#pragma once

#include <optional>
#include <string>

namespace velko::core {

// The value of the variable `name` as it stands (not trimmed); nothing when the variable is
// unset or its value is not valid UTF-8, which every reader treats as unset.
std::optional<std::string> env_text(const char* name);

// The setting `name`: on or off by the rule above, `empty_means` for an empty (or blank)
// value; nothing when the variable is unset or its value is not valid UTF-8, for the caller's
// default.
std::optional<bool> env_flag(const char* name, bool empty_means);

}  // namespace velko::core
