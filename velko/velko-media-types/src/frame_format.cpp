#include <velko/media_types/frame_format.hpp>

#include <velko/core/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velko::media_types {

namespace detail::frame_format {

struct Entry {
  std::string_view canonical;
  std::string_view debug;
};

// Indexed by FrameFormat::Value.
constexpr std::array<Entry, 16> kNames = {{
    {"NV12", "NV12"},
    {"NV21", "NV21"},
    {"I420", "I420"},
    {"YUY2", "YUY2"},
    {"UYVY", "UYVY"},
    {"BGRA", "BGRA"},
    {"RGBA", "RGBA"},
    {"BGRx", "BGRx"},
    {"RGBx", "RGBx"},
    {"RGB", "RGB"},
    {"BGR", "BGR"},
    {"GRAY8", "GRAY8"},
    {"GRAY16_LE", "GRAY16LE"},
    {"MJPEG", "MJPEG"},
    {"H264", "H264"},
    {"H265", "H265"},
}};

struct Alias {
  std::string_view name;  // lower case
  FrameFormat::Value format;
};

constexpr Alias kAliases[] = {
    {"nv12", FrameFormat::NV12},       {"nv21", FrameFormat::NV21},         {"i420", FrameFormat::I420},
    {"yu12", FrameFormat::I420},       {"yuv420p", FrameFormat::I420},      {"yuy2", FrameFormat::YUY2},
    {"yuyv", FrameFormat::YUY2},       {"uyvy", FrameFormat::UYVY},         {"bgra", FrameFormat::BGRA},
    {"rgba", FrameFormat::RGBA},       {"bgrx", FrameFormat::BGRx},         {"rgbx", FrameFormat::RGBx},
    {"rgb", FrameFormat::RGB},         {"rgb888i", FrameFormat::RGB},       {"bgr", FrameFormat::BGR},
    {"bgr888i", FrameFormat::BGR},     {"gray8", FrameFormat::GRAY8},       {"grey8", FrameFormat::GRAY8},
    {"mono8", FrameFormat::GRAY8},     {"grey", FrameFormat::GRAY8},        {"y800", FrameFormat::GRAY8},
    {"8uc1", FrameFormat::GRAY8},      {"gray16", FrameFormat::GRAY16LE},   {"grey16", FrameFormat::GRAY16LE},
    {"mono16", FrameFormat::GRAY16LE}, {"16uc1", FrameFormat::GRAY16LE},    {"gray16le", FrameFormat::GRAY16LE},
    {"gray16_le", FrameFormat::GRAY16LE}, {"mjpeg", FrameFormat::MJPEG},    {"mjpg", FrameFormat::MJPEG},
    {"jpeg", FrameFormat::MJPEG},      {"image/jpeg", FrameFormat::MJPEG},  {"h264", FrameFormat::H264},
    {"h.264", FrameFormat::H264},      {"avc", FrameFormat::H264},          {"video/h264", FrameFormat::H264},
    {"h265", FrameFormat::H265},       {"h.265", FrameFormat::H265},        {"hevc", FrameFormat::H265},
    {"video/h265", FrameFormat::H265},
};

// One plane of the tight shape: row bytes per pixel column (as a fraction of the width), rows
// as a fraction of the height, and the element size.
struct PlaneShape {
  std::size_t row_bytes_num;
  std::size_t row_bytes_den;
  std::size_t rows_den;
  std::size_t element_bytes;
};

struct Shape {
  std::array<PlaneShape, 3> planes;
  std::size_t count;
};

Shape shape_of(FrameFormat format) {
  switch (format) {
    case FrameFormat::NV12:
    case FrameFormat::NV21:
      return {{{{1, 1, 1, 1}, {1, 1, 2, 2}}}, 2};
    case FrameFormat::I420:
      return {{{{1, 1, 1, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}}}, 3};
    case FrameFormat::YUY2:
    case FrameFormat::UYVY:
      return {{{{2, 1, 1, 1}}}, 1};
    case FrameFormat::BGRA:
    case FrameFormat::RGBA:
    case FrameFormat::BGRx:
    case FrameFormat::RGBx:
      return {{{{4, 1, 1, 1}}}, 1};
    case FrameFormat::RGB:
    case FrameFormat::BGR:
      return {{{{3, 1, 1, 1}}}, 1};
    case FrameFormat::GRAY8:
      return {{{{1, 1, 1, 1}}}, 1};
    case FrameFormat::GRAY16LE:
      return {{{{2, 1, 1, 2}}}, 1};
    case FrameFormat::MJPEG:
    case FrameFormat::H264:
    case FrameFormat::H265:
      break;
  }
  return {{}, 0};
}

// The checks every layout makes first; the plane shapes of the format, or nothing for a
// compressed one.
std::expected<std::optional<Shape>, std::string> check_size(FrameFormat format, std::uint32_t width,
                                                            std::uint32_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("frame dimensions must be non-zero, got {}x{}", width, height));
  }
  if (format.is_compressed()) return std::optional<Shape>();
  const auto refuse = [&](std::string_view requirement) {
    return std::unexpected(
        fmt::format("{} raw frames require {}, got {}x{}", format.canonical_name(), requirement, width, height));
  };
  switch (format) {
    case FrameFormat::NV12:
    case FrameFormat::NV21:
    case FrameFormat::I420:
      if (width % 2 != 0 || height % 2 != 0) return refuse("even width and height");
      break;
    case FrameFormat::YUY2:
    case FrameFormat::UYVY:
      if (width % 2 != 0) return refuse("an even width");
      break;
    default:
      break;
  }
  return std::optional<Shape>(shape_of(format));
}

}  // namespace detail::frame_format

std::expected<FrameFormat, std::string> FrameFormat::parse(std::string_view text) {
  const std::string_view name = core::trim_unicode(text);
  for (const auto& alias : detail::frame_format::kAliases) {
    if (core::equals_ignoring_ascii_case(name, alias.name)) return FrameFormat(alias.format);
  }
  return std::unexpected(fmt::format(
      "unsupported frame format '{}'; expected NV12, NV21, I420, YUY2, UYVY, BGRA, RGBA, BGRx, RGBx, RGB, BGR, GRAY8, "
      "GRAY16_LE, MJPEG, H.264, or H.265",
      text));
}

std::string_view FrameFormat::canonical_name() const { return detail::frame_format::kNames[value_].canonical; }
std::string_view FrameFormat::debug_name() const { return detail::frame_format::kNames[value_].debug; }

LayoutResult FrameFormat::tight_layout(std::uint32_t width, std::uint32_t height) const {
  auto shape = detail::frame_format::check_size(*this, width, height);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (!*shape) return std::optional<FrameLayout>();
  std::array<std::size_t, 3> strides{};
  for (std::size_t i = 0; i < (*shape)->count; ++i) {
    const auto& plane = (*shape)->planes[i];
    strides[i] = std::size_t{width} * plane.row_bytes_num / plane.row_bytes_den;
  }
  return layout_with_strides(width, height, std::span(strides.data(), (*shape)->count));
}

LayoutResult FrameFormat::layout_with_strides(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::size_t> strides) const {
  auto shape = detail::frame_format::check_size(*this, width, height);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (!*shape) return std::optional<FrameLayout>();
  const auto& planes = (*shape)->planes;
  const std::size_t count = (*shape)->count;
  if (strides.size() != count) {
    return std::unexpected(
        fmt::format("{} raw frames have {} planes, got {} strides", canonical_name(), count, strides.size()));
  }
  const auto overflow = [&] {
    return std::unexpected(
        fmt::format("frame byte size overflows usize for {}x{} {}", width, height, canonical_name()));
  };
  FrameLayout layout{.planes = {}, .total_size = 0, .width = width, .height = height, .format = *this};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& shape_i = planes[i];
    // From the 32-bit width in 64 bits: at most 4 × (2^32 − 1), no overflow.
    const std::size_t row_bytes = std::size_t{width} * shape_i.row_bytes_num / shape_i.row_bytes_den;
    const std::size_t rows = std::size_t{height} / shape_i.rows_den;
    const std::size_t stride = strides[i];
    if (stride < row_bytes || stride % shape_i.element_bytes != 0) {
      return std::unexpected(fmt::format("stride {} of plane {} of {} raw frames must be at least {} and a multiple of {}",
                                         stride, i, canonical_name(), row_bytes, shape_i.element_bytes));
    }
    std::size_t size = 0;
    if (__builtin_mul_overflow(stride, rows, &size)) return overflow();
    layout.planes.push_back(PlaneLayout{
        .offset = offset, .stride = stride, .row_bytes = row_bytes, .rows = rows, .element_bytes = shape_i.element_bytes});
    if (__builtin_add_overflow(offset, size, &offset)) return overflow();
  }
  layout.total_size = offset;
  return std::optional<FrameLayout>(std::move(layout));
}

std::size_t FrameLayout::buffer_extent() const {
  std::size_t extent = 0;
  for (const auto& plane : planes) extent = std::max(extent, plane.offset + plane.stride * plane.rows);
  return extent;
}

}  // namespace velko::media_types
