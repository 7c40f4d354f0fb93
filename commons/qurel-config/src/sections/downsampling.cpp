#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/downsampling.hpp>
#include <qurel/log/log.hpp>

#include <algorithm>

namespace qurel::config {

const RecordDesc<DownsamplingRuleConf>& DownsamplingRuleConf::record_desc() {
  using R = DownsamplingRuleConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("DownsamplingRuleConf", Defaults::no)
                          .field<&R::key_expr, codec::ContextKeyExpr>("key_expr", {.required = true})
                          .field<&R::freq, codec::F64>("freq", {.required = true}));
  return d;
}

const RecordDesc<DownsamplingItemConf>& DownsamplingItemConf::record_desc() {
  using R = DownsamplingItemConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("DownsamplingItemConf", Defaults::no)
          .field<&R::id, codec::Optional<codec::String>>("id")
          .field<&R::interfaces, codec::Optional<codec::NonEmptyList<codec::String>>>("interfaces")
          .field<&R::link_protocols, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorLink>>>>(
              "link_protocols")
          .field<&R::messages, codec::NonEmptyList<codec::Enum<DownsamplingMessage>>>("messages", {.required = true})
          .field<&R::rules, codec::NonEmptyList<codec::Record<DownsamplingRuleConf>>>("rules", {.required = true})
          .field<&R::flows, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorFlow>>>>("flows"));
  return d;
}

void validate_downsampling(std::span<const DownsamplingItemConf> rule_sets) {
  for (const auto& set : rule_sets) {
    if (std::ranges::find(set.messages, DownsamplingMessage::Push) != set.messages.end()) {
      QLOG(warn, "qurel_config",
           "In 'downsampling/messages' configuration: 'push' is deprecated and may not be supported in future "
           "versions, use 'put' and/or 'delete' instead");
    }
  }
}

}  // namespace qurel::config
