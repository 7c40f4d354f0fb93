// Downsampling rules (downsampling): rule sets that limit how often messages of some
// kinds pass per key expression, optionally only on some interfaces, link protocols and
// directions. A copy of a rule set is independent of it (key expressions are shared
// immutable texts). validate_downsampling() is the tree's check of the list.
// Thread safety: plain values.
#pragma once

#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qurel::config {

// "push" is deprecated: accepted, and the tree's validation warns about it.
enum class DownsamplingMessage : std::uint8_t { Delete, Push, Put, Query, Reply };

}  // namespace qurel::config

template <>
struct qurel::config::EnumNames<qurel::config::DownsamplingMessage> {
  using E = DownsamplingMessage;
  static constexpr std::array<EnumEntry<E>, 5> entries{{
      {E::Delete, "delete", "Delete"},
      {E::Push, "push", "Push"},
      {E::Put, "put", "Put"},
      {E::Query, "query", "Query"},
      {E::Reply, "reply", "Reply"},
  }};
};

namespace qurel::config {

// At most `freq` messages per second pass for `key_expr`. Any number is stored, 0,
// negative, infinite and NaN included: whoever turns it into an interval must cope.
struct DownsamplingRuleConf {
  // Required when read; the placeholder only makes the record default-constructible.
  OwnedKeyExpr key_expr = OwnedKeyExpr::from_boxed_str_unchecked("**");
  double freq = 0;

  // Compares `freq` by value, so a NaN rule is unequal even to itself.
  bool operator==(const DownsamplingRuleConf&) const = default;
  static const RecordDesc<DownsamplingRuleConf>& record_desc();
};

// One rule set. Ids are not checked for repeats here: the interceptor refuses them.
struct DownsamplingItemConf {
  std::optional<std::string> id = {};
  std::optional<NonEmptyVector<std::string>> interfaces = {};
  std::optional<NonEmptyVector<InterceptorLink>> link_protocols = {};
  NonEmptyVector<DownsamplingMessage> messages = {};  // required
  NonEmptyVector<DownsamplingRuleConf> rules = {};    // required
  std::optional<NonEmptyVector<InterceptorFlow>> flows = {};  // unset: both directions

  bool operator==(const DownsamplingItemConf&) const = default;
  static const RecordDesc<DownsamplingItemConf>& record_desc();
};

// The tree's check of the downsampling list: every rule set that lists "push" (however
// often) draws one deprecation warning (logger "qurel_config"). The list is never refused
// and never changed.
void validate_downsampling(std::span<const DownsamplingItemConf> rule_sets);

}  // namespace qurel::config
