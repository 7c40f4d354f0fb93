#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/acl.hpp>
#include <qurel/config/wrappers.hpp>

#include "sections/section_codecs.hpp"

namespace qurel::config {

namespace {

template <class C>
using OptNonEmpty = codec::Optional<codec::NonEmptyList<C>>;
using Strings = codec::List<codec::String>;

}  // namespace

const RecordDesc<AclConfigRule>& AclConfigRule::record_desc() {
  static const RecordDesc<AclConfigRule>& d = never_destroyed(std::move(
      RecordDesc<AclConfigRule>("AclConfigRule", Defaults::no)
          .field<&AclConfigRule::id, codec::String>("id", {.required = true})
          .field<&AclConfigRule::key_exprs, codec::NonEmptyList<codec::ContextKeyExpr>>("key_exprs", {.required = true})
          .field<&AclConfigRule::messages, codec::NonEmptyList<codec::Enum<AclMessage>>>("messages", {.required = true})
          .field<&AclConfigRule::flows, OptNonEmpty<codec::Enum<InterceptorFlow>>>("flows")
          .field<&AclConfigRule::permission, codec::Enum<Permission>>("permission", {.required = true})));
  return d;
}

const RecordDesc<AclConfigSubjects>& AclConfigSubjects::record_desc() {
  static const RecordDesc<AclConfigSubjects>& d = never_destroyed(std::move(
      RecordDesc<AclConfigSubjects>("AclConfigSubjects", Defaults::no)
          .field<&AclConfigSubjects::id, codec::String>("id", {.required = true})
          .field<&AclConfigSubjects::interfaces, OptNonEmpty<codec::Name<Interface>>>("interfaces")
          .field<&AclConfigSubjects::cert_common_names, OptNonEmpty<codec::Name<CertCommonName>>>("cert_common_names")
          .field<&AclConfigSubjects::usernames, OptNonEmpty<codec::Name<Username>>>("usernames")
          .field<&AclConfigSubjects::link_protocols, OptNonEmpty<codec::Enum<InterceptorLink>>>("link_protocols")
          .field<&AclConfigSubjects::qids, OptNonEmpty<codec::Id>>("qids")));
  return d;
}

const RecordDesc<AclConfigPolicyEntry>& AclConfigPolicyEntry::record_desc() {
  static const RecordDesc<AclConfigPolicyEntry>& d =
      never_destroyed(std::move(RecordDesc<AclConfigPolicyEntry>("AclConfigPolicyEntry", Defaults::no)
                                    .field<&AclConfigPolicyEntry::id, codec::Optional<codec::String>>("id")
                                    .field<&AclConfigPolicyEntry::rules, Strings>("rules", {.required = true})
                                    .field<&AclConfigPolicyEntry::subjects, Strings>("subjects", {.required = true})));
  return d;
}

const RecordDesc<AclConfig>& AclConfig::record_desc() {
  static const RecordDesc<AclConfig>& d = never_destroyed(std::move(
      RecordDesc<AclConfig>("AclConfig", Defaults::yes)
          .field<&AclConfig::enabled, codec::Bool>("enabled")
          .field<&AclConfig::default_permission, codec::Enum<Permission>>("default_permission")
          .field<&AclConfig::rules, codec::Optional<codec::List<codec::Record<AclConfigRule>>>>("rules")
          .field<&AclConfig::subjects, codec::Optional<codec::List<codec::Record<AclConfigSubjects>>>>("subjects")
          .field<&AclConfig::policies, codec::Optional<codec::List<codec::Record<AclConfigPolicyEntry>>>>("policies")));
  return d;
}

}  // namespace qurel::config
