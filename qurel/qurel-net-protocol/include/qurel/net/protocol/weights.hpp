// Link weights: LinkEdgeWeight, the weight one end gives a link (0 = none set, printed
// "None"); LinkWeights, the configured weights of the links toward named neighbours, built by
// link_weights_from_config; and the JSON form of LinkInfo, the weights of one link as the
// admin space reports them.
// Thread safety: plain values and pure functions.
#pragma once

#include <qurel/net/routing/hat/link_info.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <vector>

namespace qurel::config {
struct TransportWeight;
}  // namespace qurel::config

namespace qurel::net_protocol {

class LinkEdgeWeight {
 public:
  constexpr LinkEdgeWeight() = default;
  constexpr explicit LinkEdgeWeight(std::uint16_t value) : value_(value) {}

  constexpr std::uint16_t value() const { return value_; }
  constexpr bool is_set() const { return value_ != 0; }

  friend constexpr auto operator<=>(LinkEdgeWeight, LinkEdgeWeight) = default;

 private:
  std::uint16_t value_ = 0;
};

using LinkWeights = std::map<::qurel::protocol::QurelIdProto, LinkEdgeWeight>;

// The configured weights in a map. Errors: "[Routers Network] config contains a duplicate qid
// value for transport weight: {id}" when a neighbour is named twice; the caller refuses the
// configuration.
QResult<LinkWeights> link_weights_from_config(const std::vector<config::TransportWeight>& weights);

}  // namespace qurel::net_protocol

namespace qurel::net::routing::hat {
// {"src_weight": .., "dst_weight": .., "actual_weight": ..}, in that order; an absent weight
// is null.
void to_json(nlohmann::ordered_json& j, const LinkInfo& info);
}  // namespace qurel::net::routing::hat

// "None" for 0, else the number.
template <>
struct fmt::formatter<qurel::net_protocol::LinkEdgeWeight> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::net_protocol::LinkEdgeWeight w, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(w.is_set() ? fmt::format("{}", w.value()) : std::string("None"),
                                                    ctx);
  }
};
