#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/region_name.hpp>

namespace qurel::protocol {

QResult<Bound> bound_try_from(std::uint8_t value) {
  switch (value) {
    case 0:
      return Bound::North;
    case 1:
      return Bound::South;
    default:
      return std::unexpected(QError::of(InvalidBoundError{}));
  }
}

std::string_view bound_to_str(Bound b) { return b == Bound::North ? "north" : "south"; }

std::string_view bound_debug_name(Bound b) { return b == Bound::North ? "North" : "South"; }

std::string Region::to_string() const {
  switch (kind_) {
    case Kind::North:
      return "north";
    case Kind::Local:
      return "local";
    case Kind::South:
      break;
  }
  return fmt::format("south:{}:{}", index_, role_);
}

std::string Region::debug_string() const {
  switch (kind_) {
    case Kind::North:
      return "North";
    case Kind::Local:
      return "Local";
    case Kind::South:
      break;
  }
  return fmt::format("South {{ id: {}, mode: {} }}", index_, role_);
}

QResult<RegionName> RegionName::try_from(std::string text) {
  if (text.empty()) {
    return std::unexpected(QError("region names should be non-empty"));
  }
  if (text.size() > kMaxSize) {
    return std::unexpected(QERR("region names should be at most {} bytes", kMaxSize));
  }
  return RegionName(std::move(text));
}

}  // namespace qurel::protocol
