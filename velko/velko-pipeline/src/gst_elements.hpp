// Element creation as the pipeline's builders do it: named "<role>_<track index>", with
// velko-gst's errors boxed for the pipeline's callers.
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/gst/element.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

namespace velko::pipeline::detail {

// The log target of the pipeline, its encoders, output stage and control.
inline constexpr std::string_view kLog = "velko_network::gst_pipeline";

inline core::BoxedError boxed(const qurel::QError& error) { return core::BoxedError(error.message()); }

inline std::expected<gst::Element, core::BoxedError> make_named(std::string_view factory, std::string_view role,
                                                                std::size_t n) {
  auto made = gst::make_element(factory, fmt::format("{}_{}", role, n));
  if (!made) return std::unexpected(boxed(made.error()));
  return std::move(*made);
}

}  // namespace velko::pipeline::detail
