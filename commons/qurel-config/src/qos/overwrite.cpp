#include <qurel/config/qos/overwrite.hpp>

#include <qurel/config/describe.hpp>
#include <qurel/config/numbers.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/wrappers.hpp>

#include "qos/name_codec.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qurel::config {

namespace {

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kInvalidBound = "invalid range bound";

// An optional single "+", then decimal digits only, within 64 bits.
std::expected<std::uint64_t, std::string_view> parse_bound(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kInvalidBound);
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidBound);
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(kInvalidBound);
  return out;
}

}  // namespace

std::expected<ConfRange, std::string_view> ConfRange::parse(std::string_view text) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::unexpected(kInvalidRange);
  ConfRange out;
  for (auto [part, bound] : {std::pair{text.substr(0, dots), &out.start}, std::pair{text.substr(dots + 2), &out.end}}) {
    if (part.empty()) continue;
    auto n = parse_bound(part);
    if (!n) return std::unexpected(n.error());
    *bound = *n;
  }
  return out;
}

std::string ConfRange::to_string() const {
  std::string out;
  if (start) append_integer(out, *start);
  out += "..";
  if (end) append_integer(out, *end);
  return out;
}

namespace codec {

std::expected<PriorityUpdateConf, ReadError> PriorityUpdate::read(const J5Value& v, Position) {
  if (v.kind == J5Kind::string) {
    auto p = qos::priority_from_name(v.text, v.pos);
    if (!p) return std::unexpected(std::move(p.error()));
    return PriorityUpdateConf{*p};
  }
  if (v.kind == J5Kind::number && classify_number(v.text) == NumberKind::integer) {
    auto n = to_i64_by_kind(v.text);
    if (!n) return std::unexpected(ReadError(std::string(n.error()), v.pos));
    if (*n > 7) return std::unexpected(ReadError("invalid priority increment (> +7)", v.pos));
    if (*n < -7) return std::unexpected(ReadError("invalid priority increment (< -7)", v.pos));
    return PriorityUpdateConf{static_cast<std::int8_t>(*n)};
  }
  return std::unexpected(invalid_type(v, "priority string or increment integer"));
}

void PriorityUpdate::write(std::string& out, const PriorityUpdateConf& p) {
  if (const auto* name = std::get_if<qos::PriorityConf>(&p.value)) {
    qos::Name<qos::PriorityConf>::write(out, *name);
  } else {
    append_integer(out, std::get<std::int8_t>(p.value));
  }
}

nlohmann::json PriorityUpdate::to_json(const PriorityUpdateConf& p) {
  if (const auto* name = std::get_if<qos::PriorityConf>(&p.value)) return qos::Name<qos::PriorityConf>::to_json(*name);
  return static_cast<int>(std::get<std::int8_t>(p.value));
}

void PriorityUpdate::debug(std::string& out, const PriorityUpdateConf& p) {
  if (const auto* name = std::get_if<qos::PriorityConf>(&p.value)) {
    out += "Priority(";
    qos::Name<qos::PriorityConf>::debug(out, *name);
  } else {
    out += "Increment(";
    append_integer(out, std::get<std::int8_t>(p.value));
  }
  out += ')';
}

std::expected<ConfRange, ReadError> Range::read(const J5Value& v, Position) {
  if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, "range string"));
  auto r = ConfRange::parse(v.text);
  if (!r) return std::unexpected(ReadError(std::string(r.error()), v.pos));
  return *r;
}

void Range::write(std::string& out, const ConfRange& r) { write_json_string(out, r.to_string()); }

nlohmann::json Range::to_json(const ConfRange& r) { return r.to_string(); }

void Range::debug(std::string& out, const ConfRange& r) { out += r.to_string(); }

}  // namespace codec

const RecordDesc<QosOverwrites>& QosOverwrites::record_desc() {
  using R = QosOverwrites;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("QosOverwrites", Defaults::no, UnknownKeys::skip)
          .field<&R::congestion_control, codec::Optional<qos::Name<qos::CongestionControlConf>>>("congestion_control")
          .field<&R::priority, codec::Optional<codec::PriorityUpdate>>("priority")
          .field<&R::express, codec::Optional<codec::Bool>>("express"));
  return d;
}

const RecordDesc<QosFilter>& QosFilter::record_desc() {
  using R = QosFilter;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("QosFilter", Defaults::no, UnknownKeys::skip)
          .field<&R::congestion_control, codec::Optional<qos::Name<qos::CongestionControlConf>>>("congestion_control")
          .field<&R::priority, codec::Optional<qos::Name<qos::PriorityConf>>>("priority")
          .field<&R::express, codec::Optional<codec::Bool>>("express")
          .field<&R::reliability, codec::Optional<qos::Name<qos::ReliabilityConf>>>("reliability"));
  return d;
}

const RecordDesc<QosOverwriteItemConf>& QosOverwriteItemConf::record_desc() {
  using R = QosOverwriteItemConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("QosOverwriteItemConf", Defaults::no)
          .field<&R::id, codec::Optional<codec::String>>("id")
          .field<&R::qids, codec::Optional<codec::NonEmptyList<codec::Id>>>("qids")
          .field<&R::interfaces, codec::Optional<codec::NonEmptyList<codec::String>>>("interfaces")
          .field<&R::link_protocols, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorLink>>>>(
              "link_protocols")
          .field<&R::messages, codec::NonEmptyList<qos::Name<qos::QosOverwriteMessage>>>("messages", {.required = true})
          .field<&R::key_exprs, codec::Optional<codec::NonEmptyList<codec::ContextKeyExpr>>>("key_exprs")
          .field<&R::overwrite, codec::Record<QosOverwrites>>("overwrite", {.required = true})
          .field<&R::flows, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorFlow>>>>("flows")
          .field<&R::qos, codec::Optional<codec::Record<QosFilter>>>("qos")
          .field<&R::payload_size, codec::Optional<codec::Range>>("payload_size"));
  return d;
}

}  // namespace qurel::config
