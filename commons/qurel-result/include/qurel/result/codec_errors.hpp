// The codec's unit errors: a decoder that could not read, an encoder that could not write.
// They carry nothing; their display texts "DidntRead" / "DidntWrite" become QError messages
// where a codec failure reaches a caller of the stack.
#pragma once

#include <qurel/result/error.hpp>

#include <fmt/format.h>

#include <source_location>
#include <string_view>

namespace qurel {

struct DidntRead {
  friend bool operator==(DidntRead, DidntRead) = default;
};

struct DidntWrite {
  friend bool operator==(DidntWrite, DidntWrite) = default;
};

}  // namespace qurel

template <>
struct fmt::formatter<qurel::DidntRead> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::DidntRead, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("DidntRead", ctx);
  }
};

template <>
struct fmt::formatter<qurel::DidntWrite> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::DidntWrite, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("DidntWrite", ctx);
  }
};
