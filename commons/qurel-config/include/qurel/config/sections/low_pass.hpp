// Low-pass filter rules (low_pass_filter): rule sets that let a message of the listed
// kinds on the listed key expressions pass only when its payload and attachment take at
// most `size_limit` bytes, optionally only on some interfaces, link protocols and
// directions. Thread safety: plain values.
#pragma once

#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qurel::config {

enum class LowPassFilterMessage : std::uint8_t { Put, Delete, Query, Reply };

}  // namespace qurel::config

template <>
struct qurel::config::EnumNames<qurel::config::LowPassFilterMessage> {
  using E = LowPassFilterMessage;
  static constexpr std::array<EnumEntry<E>, 4> entries{{
      {E::Put, "put", "Put"},
      {E::Delete, "delete", "Delete"},
      {E::Query, "query", "Query"},
      {E::Reply, "reply", "Reply"},
  }};
};

namespace qurel::config {

// One rule set. Ids are not checked for repeats here: the interceptor refuses them.
struct LowPassFilterConf {
  std::optional<std::string> id = {};
  std::optional<NonEmptyVector<std::string>> interfaces = {};
  std::optional<NonEmptyVector<InterceptorLink>> link_protocols = {};
  std::optional<NonEmptyVector<InterceptorFlow>> flows = {};  // unset: both directions
  NonEmptyVector<LowPassFilterMessage> messages = {};         // required
  // Required; the placeholder only makes the record default-constructible.
  NonEmptyVector<OwnedKeyExpr> key_exprs{OwnedKeyExpr::from_boxed_str_unchecked("**")};
  std::uint64_t size_limit = 0;  // bytes; required

  bool operator==(const LowPassFilterConf&) const = default;
  static const RecordDesc<LowPassFilterConf>& record_desc();
};

}  // namespace qurel::config
