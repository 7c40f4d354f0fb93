// The shell-style expansion of configured library paths: a leading "~" (alone or before
// "/") becomes the home directory, "$NAME" and "${NAME}" the value of that environment
// variable; nothing else is touched (no other tilde form, no escapes, no command
// substitution: a configuration text never runs anything). NAME is a letter or "_", then
// letters, digits and "_"; a "$" not followed by a name, or "${" without a closing "}" after
// a name, stays as it is.
// Thread safety: reads the environment; safe while nothing changes it concurrently.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qurel::config::detail {

// The expanded text. "~" is HOME, or the home directory of the effective user's password
// entry when HOME is unset. Errors (the reason, used as the message of the caller's error):
// "error looking key '{NAME}' up: environment variable not found" for an unset variable (HOME
// for a "~" without HOME nor password entry), "... environment variable not valid text" for
// one whose value is not UTF-8.
std::expected<std::string, std::string> shell_expand(std::string_view text);

}  // namespace qurel::config::detail
