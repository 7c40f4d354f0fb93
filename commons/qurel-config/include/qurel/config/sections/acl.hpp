// The "access_control" section: the switch, the permission when no rule decides, and the
// rules, subjects and policies (policies bind rules to subjects by id). Only the form of
// each value is checked here; the access-control interceptor does every cross-check.
// Every key of the section is a leaf: lists are replaced and looked up whole, and an unset
// list (absent or null) differs from an empty one.
// Thread safety: plain values.
#pragma once

#include <qurel/config/enum_names.hpp>
#include <qurel/config/non_empty_vector.hpp>
#include <qurel/config/qurel_id.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {

enum class Permission : std::uint8_t { Allow, Deny };

// The message kinds a rule decides.
enum class AclMessage : std::uint8_t {
  Put,
  Delete,
  DeclareSubscriber,
  Query,
  DeclareQueryable,
  Reply,
  LivelinessToken,
  DeclareLivelinessSubscriber,
  LivelinessQuery,
};

template <>
struct EnumNames<Permission> {
  static constexpr std::array<EnumEntry<Permission>, 2> entries{{
      {Permission::Allow, "allow", "Allow"},
      {Permission::Deny, "deny", "Deny"},
  }};
};

template <>
struct EnumNames<AclMessage> {
  static constexpr std::array<EnumEntry<AclMessage>, 9> entries{{
      {AclMessage::Put, "put", "Put"},
      {AclMessage::Delete, "delete", "Delete"},
      {AclMessage::DeclareSubscriber, "declare_subscriber", "DeclareSubscriber"},
      {AclMessage::Query, "query", "Query"},
      {AclMessage::DeclareQueryable, "declare_queryable", "DeclareQueryable"},
      {AclMessage::Reply, "reply", "Reply"},
      {AclMessage::LivelinessToken, "liveliness_token", "LivelinessToken"},
      {AclMessage::DeclareLivelinessSubscriber, "declare_liveliness_subscriber", "DeclareLivelinessSubscriber"},
      {AclMessage::LivelinessQuery, "liveliness_query", "LivelinessQuery"},
  }};
};

// Holders of one name, kept exactly as read. Debug print Interface("en0"); display
// Interface(en0).
struct Interface {
  std::string name;
  friend bool operator==(const Interface&, const Interface&) = default;
};
struct CertCommonName {
  std::string name;
  friend bool operator==(const CertCommonName&, const CertCommonName&) = default;
};
struct Username {
  std::string name;
  friend bool operator==(const Username&, const Username&) = default;
};

template <class N>
struct NameTraits;
template <>
struct NameTraits<Interface> {
  static constexpr std::string_view kType = "Interface";
};
template <>
struct NameTraits<CertCommonName> {
  static constexpr std::string_view kType = "CertCommonName";
};
template <>
struct NameTraits<Username> {
  static constexpr std::string_view kType = "Username";
};

struct AclConfigRule {
  std::string id;
  // Exactly the texts read, each valid in canonical form.
  NonEmptyVector<OwnedKeyExpr> key_exprs{OwnedKeyExpr::from_boxed_str_unchecked("**")};
  NonEmptyVector<AclMessage> messages;
  // Unset: both directions.
  std::optional<NonEmptyVector<InterceptorFlow>> flows;
  Permission permission = Permission::Deny;

  bool operator==(const AclConfigRule&) const = default;
  static const RecordDesc<AclConfigRule>& record_desc();
};

// The peers a policy applies to; an unset list places no restriction on its property.
struct AclConfigSubjects {
  std::string id;
  std::optional<NonEmptyVector<Interface>> interfaces;
  std::optional<NonEmptyVector<CertCommonName>> cert_common_names;
  std::optional<NonEmptyVector<Username>> usernames;
  std::optional<NonEmptyVector<InterceptorLink>> link_protocols;
  std::optional<NonEmptyVector<QurelId>> qids;

  bool operator==(const AclConfigSubjects&) const = default;
  static const RecordDesc<AclConfigSubjects>& record_desc();
};

// Each listed rule applies to each listed subject.
struct AclConfigPolicyEntry {
  std::optional<std::string> id;
  std::vector<std::string> rules;
  std::vector<std::string> subjects;

  bool operator==(const AclConfigPolicyEntry&) const = default;
  static const RecordDesc<AclConfigPolicyEntry>& record_desc();
};

struct AclConfig {
  bool enabled = false;
  Permission default_permission = Permission::Deny;
  std::optional<std::vector<AclConfigRule>> rules;
  std::optional<std::vector<AclConfigSubjects>> subjects;
  std::optional<std::vector<AclConfigPolicyEntry>> policies;

  bool operator==(const AclConfig&) const = default;
  static const RecordDesc<AclConfig>& record_desc();
};

}  // namespace qurel::config

// Display texts for log lines: "Interface(en0)", "CertCommonName(cn)", "Username(alice)".
template <class N>
  requires requires { qurel::config::NameTraits<N>::kType; }
struct fmt::formatter<N> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const N& v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("{}({})", qurel::config::NameTraits<N>::kType, v.name), ctx);
  }
};

// "Allow", "Deny".
template <>
struct fmt::formatter<qurel::config::Permission> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::config::Permission p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::config::enum_print_name(p), ctx);
  }
};
