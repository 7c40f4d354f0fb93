// PendingAccepts: admission of incoming links to the accepting handshake. It counts the
// handshakes in progress, in all and per source (accept_source), and refuses a link when
// accept_pending places are taken or when its source already holds its share of them, so that
// one address cannot lock every other peer out. An admitted link keeps its place until its
// Place is released. It also decides when a refusal for a full share is reported: at most one
// line per source and kReportInterval, counting the refusals since the last line.
// Thread safety: every member may be called from any thread (one mutex, held briefly).
#pragma once

#include <qurel/links/link_unicast.hpp>
#include <qurel/sync/mutex.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qurel::transport {

// Where an incoming link comes from, as admission groups peers: "a.b.c.d" for IPv4 (mapped
// IPv6 addresses too), "p:q:r:s::/64" for IPv6, "uid N" for the process at the other end of a
// local socket. Nothing when the link kind cannot tell; such links meet only the table's limit.
std::optional<std::string> accept_source(const links::LinkUnicast& link);
// The same from what a link says of its peer: its user id, else its locator address.
std::optional<std::string> accept_source(std::optional<std::uint32_t> peer_uid, std::string_view dst_address);

// The most handshakes one source may hold: `share_percent` of `total`, rounded up, at least 1.
std::size_t places_per_source(std::size_t total, std::size_t share_percent);

class PendingAccepts : public std::enable_shared_from_this<PendingAccepts> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kReportInterval{10};

  // An admitted handshake's place, given back when this is destroyed.
  class Place {
   public:
    Place(std::shared_ptr<PendingAccepts> owner, std::optional<std::string> source)
        : owner_(std::move(owner)), source_(std::move(source)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<PendingAccepts> owner_;
    std::optional<std::string> source_;
  };

  // A refusal for a full share to report now.
  struct SourceReport {
    std::string source;
    // Refused since the previous report of this source, the present one included.
    std::size_t refused = 0;
  };

  struct Verdict {
    // Admitted: the place to hold until the handshake ends.
    std::optional<Place> place;
    // Refused because the source's share was full (else, if refused, the table was).
    bool source_full = false;
    std::optional<SourceReport> report;
  };

  // `total`: accept_pending; `per_source`: places_per_source of it.
  PendingAccepts(std::size_t total, std::size_t per_source) : total_(total), per_source_(per_source) {}

  // Takes a place for a link from `source`, or says why not.
  Verdict admit(const std::optional<std::string>& source, Clock::time_point now);

  std::size_t pending() const;
  std::size_t pending_from(const std::string& source) const;
  std::size_t total() const { return total_; }
  std::size_t per_source() const { return per_source_; }

 private:
  struct Source {
    std::size_t pending = 0;
    std::size_t refused = 0;
    std::optional<Clock::time_point> reported;
  };
  struct Table {
    std::size_t pending = 0;
    std::unordered_map<std::string, Source> sources;
    Clock::time_point last_sweep{};
  };

  void release(const std::optional<std::string>& source);
  // Drops sources with nothing pending whose last report is older than the interval.
  static void sweep(Table& table, Clock::time_point now);

  const std::size_t total_;
  const std::size_t per_source_;
  mutable sync::Mutex<Table> table_;
};

}  // namespace qurel::transport
