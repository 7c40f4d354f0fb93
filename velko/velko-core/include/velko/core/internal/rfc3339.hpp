// RFC 3339 date-times ("2030-01-02T03:04:05.678+02:00") read into seconds since the Unix
// epoch (UTC), for the expiry that the certificate issue returns. Public for the library's
// own tests.
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velko::core::internal {

// A full date, "T" or "t", a time with an optional fraction (dropped), and "Z", "z" or an
// offset ±HH:MM; every field range-checked (the day against its month, a leap second 60
// allowed). Errors: "premature end of input", "input contains invalid characters", "input is
// out of range", "trailing input".
std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text);

}  // namespace velko::core::internal
