// CurrentInterest: an interest with a current part that this node forwarded upstream on
// behalf of a requester: the requester (`src`, a face), its region, the id the requester used
// and the mode. One record is shared by every pending entry that waits for an upstream
// DeclareFinal for it (one per upstream face it was forwarded on).
//
// Share rule: "the last share" and "the sole owner" are an explicit count, never a reading of
// a shared_ptr's use_count() (racy as soon as another thread copies the handle). Every pending
// entry that waits for the interest takes one share with add_share() when it is recorded and
// gives it back with release_share() when it ends (answered, timed out or its face closed);
// release_share() returns true exactly once, for the entry that released the last share, and
// that entry's finaliser sends the requester its DeclareFinal. A copy of the record (the
// breadcrumb handed out with a current token) holds no share.
// Thread safety: the fields are constant after creation; the share count is atomic.
#pragma once

#include <qurel/message/interest.hpp>
#include <qurel/net/routing/hat/remote.hpp>
#include <qurel/protocol/region.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace qurel::net::routing::hat {

class CurrentInterest {
 public:
  CurrentInterest(Remote src, protocol::Region src_region, message::InterestId src_interest_id,
                  message::InterestMode mode)
      : src(std::move(src)), src_region(src_region), src_interest_id(src_interest_id), mode(mode) {}
  // A copy carries the fields and no share.
  CurrentInterest(const CurrentInterest& other)
      : src(other.src), src_region(other.src_region), src_interest_id(other.src_interest_id), mode(other.mode) {}
  CurrentInterest& operator=(const CurrentInterest&) = delete;

  Remote src;
  protocol::Region src_region;
  message::InterestId src_interest_id;
  message::InterestMode mode;

  // One more pending entry waits for this interest.
  void add_share() { shares_.fetch_add(1, std::memory_order_relaxed); }
  // A pending entry stops waiting; true for the entry that released the last share.
  // Releasing more shares than were added is a broken invariant.
  bool release_share();
  std::size_t shares() const { return shares_.load(std::memory_order_acquire); }

  // "CurrentInterest { src: .., src_region: .., src_interest_id: .., mode: .. }".
  std::string debug_string() const;

 private:
  std::atomic<std::size_t> shares_{0};
};

}  // namespace qurel::net::routing::hat

template <>
struct fmt::formatter<qurel::net::routing::hat::CurrentInterest> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::routing::hat::CurrentInterest& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.debug_string(), ctx);
  }
};
