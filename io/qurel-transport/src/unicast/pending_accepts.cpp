#include "pending_accepts.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace qurel::transport {

namespace {

constexpr std::string_view kPendingInvariant = "the pending-accept table is never left half-changed";

// The host of a locator address "a.b.c.d:port" or "[v6%scope]:port", when it is an IP address.
std::optional<asio::ip::address> host_of(std::string_view address) {
  std::string_view host;
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = address.substr(1, end - 1);
  } else {
    const std::size_t colon = address.rfind(':');
    host = colon == std::string_view::npos ? address : address.substr(0, colon);
  }
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<std::string> accept_source(const links::LinkUnicast& link) {
  return accept_source(link->get_peer_uid(), link->get_dst().address());
}

std::optional<std::string> accept_source(std::optional<std::uint32_t> peer_uid, std::string_view dst_address) {
  if (peer_uid) return fmt::format("uid {}", *peer_uid);
  const std::optional<asio::ip::address> ip = host_of(dst_address);
  if (!ip) return std::nullopt;
  if (ip->is_v4()) return ip->to_v4().to_string();
  const asio::ip::address_v6 v6 = ip->to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // One subnet is one source: a host there can draw any number of addresses from it.
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return fmt::format("{}/64", asio::ip::address_v6(bytes).to_string());
}

std::size_t places_per_source(std::size_t total, std::size_t share_percent) {
  const std::size_t places = (total / 100) * share_percent + ((total % 100) * share_percent + 99) / 100;
  return std::max<std::size_t>(places, 1);
}

PendingAccepts::Place::~Place() {
  if (owner_) owner_->release(source_);
}

PendingAccepts::Verdict PendingAccepts::admit(const std::optional<std::string>& source, Clock::time_point now) {
  auto table = table_.lock(kPendingInvariant);
  Verdict verdict;
  if (table->pending >= total_) return verdict;
  if (source) {
    if (now - table->last_sweep >= kReportInterval) {
      sweep(*table, now);
      table->last_sweep = now;
    }
    Source& from = table->sources[*source];
    if (from.pending >= per_source_) {
      verdict.source_full = true;
      ++from.refused;
      if (!from.reported || now - *from.reported >= kReportInterval) {
        verdict.report = SourceReport{*source, from.refused};
        from.refused = 0;
        from.reported = now;
      }
      return verdict;
    }
    ++from.pending;
  }
  ++table->pending;
  verdict.place.emplace(shared_from_this(), source);
  return verdict;
}

void PendingAccepts::release(const std::optional<std::string>& source) {
  auto table = table_.lock(kPendingInvariant);
  --table->pending;
  if (!source) return;
  const auto found = table->sources.find(*source);
  if (found == table->sources.end()) return;
  Source& from = found->second;
  --from.pending;
  // Kept while a report of it is recent: its next refusals wait for the interval.
  if (from.pending == 0 && !from.reported) table->sources.erase(found);
}

void PendingAccepts::sweep(Table& table, Clock::time_point now) {
  std::erase_if(table.sources, [now](const auto& entry) {
    const Source& s = entry.second;
    return s.pending == 0 && (!s.reported || now - *s.reported >= kReportInterval);
  });
}

std::size_t PendingAccepts::pending() const { return table_.lock(kPendingInvariant)->pending; }

std::size_t PendingAccepts::pending_from(const std::string& source) const {
  auto table = table_.lock(kPendingInvariant);
  const auto found = table->sources.find(source);
  return found == table->sources.end() ? 0 : found->second.pending;
}

}  // namespace qurel::transport
