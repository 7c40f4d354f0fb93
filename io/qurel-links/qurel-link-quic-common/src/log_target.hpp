// The log target of the QUIC engine, its TLS material and its streams.
#pragma once

#include <string_view>

namespace qurel::links::quic::detail {

inline constexpr std::string_view kQuicLog = "qurel::links::quic";

}  // namespace qurel::links::quic::detail
