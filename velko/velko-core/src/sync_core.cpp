#include <velko/core/internal/sync_core.hpp>
#include <velko/core/strict_json.hpp>

#include <algorithm>
#include <string_view>

namespace velko::core {

namespace detail::sync_core {

// The offset's sums need 65 bits and more.
__extension__ typedef __int128 i128;

std::uint64_t read_be64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) out = (out << 8) | bytes[at + i];
  return out;
}

void write_be64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

void append_be64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  out.resize(out.size() + 8);
  write_be64(out.data() + out.size() - 8, value);
}

std::int64_t clamp_i64(i128 value) {
  return static_cast<std::int64_t>(std::clamp<i128>(value, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t clamp_u64(i128 value) {
  return static_cast<std::uint64_t>(std::clamp<i128>(value, 0, std::numeric_limits<std::uint64_t>::max()));
}

std::int64_t ns_of(internal::SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Whole microseconds from `from` to `to`, 0 when `to` comes first.
std::int64_t whole_us_between(internal::SteadyClock::time_point from, internal::SteadyClock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace detail::sync_core

namespace time_sync {

std::int64_t estimate_offset_us(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3) {
  using detail::sync_core::i128;
  // C++ division truncates toward zero, as the offset must.
  return detail::sync_core::clamp_i64(((i128(t1) + i128(t2)) - (i128(t0) + i128(t3))) / 2);
}

std::uint64_t local_us() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t random_u64() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace time_sync

namespace internal {

Ping encode_ping(PingFields ping) {
  Ping out;
  velko::core::detail::sync_core::write_be64(out.data(), ping.seq);
  velko::core::detail::sync_core::write_be64(out.data() + 8, ping.t0_us);
  return out;
}

std::optional<PingFields> decode_ping(std::span<const std::uint8_t> payload) {
  if (payload.size() < 16) return std::nullopt;
  return PingFields{velko::core::detail::sync_core::read_be64(payload, 0),
                    velko::core::detail::sync_core::read_be64(payload, 8)};
}

std::vector<std::uint8_t> encode_reply(PingFields ping, std::uint64_t t1_us, std::uint64_t t2_us,
                                       std::string_view health_json) {
  using velko::core::detail::sync_core::append_be64;
  std::vector<std::uint8_t> out;
  out.reserve(32 + health_json.size());
  append_be64(out, ping.seq);
  append_be64(out, ping.t0_us);
  append_be64(out, t1_us);
  append_be64(out, t2_us);
  out.insert(out.end(), health_json.begin(), health_json.end());
  return out;
}

Ping SyncCore::on_tick(std::uint64_t t0_us, SteadyClock::time_point now) {
  const std::uint64_t seq = ++last_seq_;
  pending_.push_back(PendingPing{seq, t0_us, now});
  std::erase_if(pending_, [&](const PendingPing& p) { return now - p.at > kPendingLife; });
  return encode_ping(PingFields{seq, t0_us});
}

std::optional<SampleUpdate> SyncCore::on_reply(std::span<const std::uint8_t> bytes, SteadyClock::time_point receipt,
                                               std::uint64_t t3_us) {
  using velko::core::detail::sync_core::i128;
  using velko::core::detail::sync_core::read_be64;
  failures_ = 0;
  silent_ = 0;
  if (bytes.size() < 32 || pending_.empty()) return std::nullopt;
  const auto [seq, t0] = *decode_ping(bytes);
  const std::uint64_t t1 = read_be64(bytes, 16);
  const std::uint64_t t2 = read_be64(bytes, 24);
  // A matched ping stays pending: every reply to it within its life may become a sample.
  const auto ping = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const PendingPing& p) { return p.seq == seq && p.t0_us == t0; });
  if (ping == pending_.end()) return std::nullopt;
  const std::int64_t rtt_us = velko::core::detail::sync_core::whole_us_between(ping->at, receipt);
  if (rtt_us == 0) return std::nullopt;
  const i128 disagreement = i128(t3_us) - i128(t0) - i128(rtt_us);
  if (disagreement < -kClockAgreementUs || disagreement > kClockAgreementUs) return std::nullopt;

  TimeSample sample{.offset_us = time_sync::estimate_offset_us(t0, t1, t2, t3_us),
                    .rtt_us = rtt_us,
                    .at = receipt,
                    .health = parse_relay_health(bytes.subspan(32))};
  std::erase_if(window_, [&](const TimeSample& s) { return receipt - s.at > kSampleLife; });
  const auto place = std::upper_bound(window_.begin(), window_.end(), sample.rtt_us,
                                      [](std::int64_t rtt, const TimeSample& s) { return rtt < s.rtt_us; });
  window_.insert(place, std::move(sample));
  if (window_.size() > kWindow) window_.pop_back();

  const TimeSample& best = window_.front();
  return SampleUpdate{.best_rtt_us = best.rtt_us,
                      .best_offset_us = best.offset_us,
                      .anchor_fabric_us = velko::core::detail::sync_core::clamp_u64(i128(t3_us) + i128(best.offset_us)),
                      .anchor_at = receipt,
                      .relay_health = best.health,
                      .sample_count = window_.size()};
}

bool SyncCore::on_failure() {
  silent_ = 0;
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (failures_ < kFailuresToFallBack || !relay_mode_) return false;
  relay_mode_ = false;
  return true;
}

bool SyncCore::on_no_answer() {
  if (warned_silent_ || ++silent_ < kSilentQueriesToWarn) return false;
  warned_silent_ = true;
  return true;
}

std::optional<RelayTimeHealth> parse_relay_health(std::span<const std::uint8_t> json) {
  if (json.empty()) return std::nullopt;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!value) return std::nullopt;
  RelayTimeHealth h;
  const auto error = json::read_object(
      *value, "RelayTimeHealth",
      {json::optional("region", h.region), json::optional("authority_id", h.authority_id),
       json::optional("plugin_version", h.plugin_version), json::optional("clock_source", h.clock_source),
       json::optional("clock_synchronized", h.clock_synchronized),
       json::optional("clock_max_error_us", h.clock_max_error_us),
       json::optional("clock_est_error_us", h.clock_est_error_us), json::optional("uptime_ms", h.uptime_ms),
       json::optional("pings_received", h.pings_received), json::optional("pongs_sent", h.pongs_sent),
       json::optional("pong_errors", h.pong_errors)});
  if (error) return std::nullopt;
  return h;
}

bool FabricClock::apply(const SampleUpdate& update) {
  const bool first = !has_offset_.load(std::memory_order_relaxed);
  const std::int64_t at = velko::core::detail::sync_core::ns_of(update.anchor_at);
  best_rtt_us_.store(update.best_rtt_us, std::memory_order_relaxed);
  offset_us_.store(update.best_offset_us, std::memory_order_relaxed);
  anchor_fabric_us_.store(update.anchor_fabric_us, std::memory_order_release);
  anchor_at_ns_.store(at, std::memory_order_release);
  last_sample_at_ns_.store(at, std::memory_order_release);
  *relay_health_.lock() = update.relay_health;
  sample_count_.store(update.sample_count, std::memory_order_relaxed);
  has_offset_.store(true, std::memory_order_release);
  return first;
}

std::optional<std::uint64_t> FabricClock::anchored_us(SteadyClock::time_point now) const {
  const std::int64_t anchor_at = anchor_at_ns_.load(std::memory_order_acquire);
  if (anchor_at == kNone) return std::nullopt;
  const std::int64_t elapsed_ns = velko::core::detail::sync_core::ns_of(now) - anchor_at;
  const std::uint64_t elapsed_us = elapsed_ns <= 0 ? 0 : static_cast<std::uint64_t>(elapsed_ns / 1000);
  const std::uint64_t anchor = anchor_fabric_us_.load(std::memory_order_acquire);
  return anchor > std::numeric_limits<std::uint64_t>::max() - elapsed_us ? std::numeric_limits<std::uint64_t>::max()
                                                                        : anchor + elapsed_us;
}

std::uint64_t FabricClock::fabric_now_us(SteadyClock::time_point now, std::uint64_t wall_us) const {
  using velko::core::detail::sync_core::i128;
  if (const auto anchored = anchored_us(now)) return *anchored;
  return velko::core::detail::sync_core::clamp_u64(i128(wall_us) + i128(offset_us_.load(std::memory_order_relaxed)));
}

bool FabricClock::synced(SteadyClock::time_point now) const {
  if (!has_offset_.load(std::memory_order_acquire)) return false;
  const std::int64_t last = last_sample_at_ns_.load(std::memory_order_acquire);
  return last != kNone && velko::core::detail::sync_core::ns_of(now) - last <= std::chrono::nanoseconds(std::chrono::seconds(5)).count();
}

std::optional<qurel::protocol::Timestamp> FabricClock::timestamp(const qurel::protocol::QurelIdProto& id,
                                                                 SteadyClock::time_point now,
                                                                 std::uint64_t wall_us) const {
  if (!synced(now)) return std::nullopt;
  return qurel::protocol::Timestamp{qurel::protocol::NTP64::from_unix_us(fabric_now_us(now, wall_us)), id};
}

TimeSyncHealth FabricClock::health(SteadyClock::time_point now) const {
  TimeSyncHealth out;
  const std::int64_t last = last_sample_at_ns_.load(std::memory_order_acquire);
  if (last != kNone) {
    out.last_sample_age = std::chrono::nanoseconds(velko::core::detail::sync_core::ns_of(now) - last);
    out.stale = *out.last_sample_age > std::chrono::seconds(5);
  }
  out.synced = synced(now);
  if (has_offset_.load(std::memory_order_acquire)) out.offset_us = offset_us_.load(std::memory_order_relaxed);
  const std::int64_t rtt = best_rtt_us();
  if (out.synced && rtt > 0) out.rtt_us = rtt;
  out.sample_count = sample_count_.load(std::memory_order_relaxed);
  out.relay = *relay_health_.lock();
  return out;
}

}  // namespace internal
}  // namespace velko::core
