// RemoteInterest: what a strategy keeps of an interest received from a face: its resource
// (null: every key), options and mode. Hashed and compared by all three, the resource by
// ResourceKeyEqual. Debug form "RemoteInterest { res: .., opts: .., mode: .. }".
// Thread safety: a value type.
#pragma once

#include <qurel/message/interest.hpp>
#include <qurel/net/routing/resource_key.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

namespace qurel::net::routing::hat {

struct RemoteInterest {
  std::shared_ptr<Resource> res;
  message::InterestOptions opts;
  message::InterestMode mode = message::InterestMode::Final;

  friend bool operator==(const RemoteInterest& a, const RemoteInterest& b) {
    return ResourceKeyEqual{}(a.res, b.res) && a.opts == b.opts && a.mode == b.mode;
  }

  std::string debug_string() const;
};

struct RemoteInterestHash {
  std::size_t operator()(const RemoteInterest& i) const noexcept {
    return ResourceKeyHash{}(i.res) * 31 + i.opts.as_u8() * 7 + static_cast<std::size_t>(i.mode);
  }
};

using RemoteInterestSet = std::unordered_set<RemoteInterest, RemoteInterestHash>;

}  // namespace qurel::net::routing::hat

template <>
struct fmt::formatter<qurel::net::routing::hat::RemoteInterest> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::RemoteInterest& i, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(i.debug_string(), ctx);
  }
};
