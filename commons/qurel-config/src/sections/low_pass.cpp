#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/low_pass.hpp>

namespace qurel::config {

const RecordDesc<LowPassFilterConf>& LowPassFilterConf::record_desc() {
  using R = LowPassFilterConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("LowPassFilterConf", Defaults::no)
          .field<&R::id, codec::Optional<codec::String>>("id")
          .field<&R::interfaces, codec::Optional<codec::NonEmptyList<codec::String>>>("interfaces")
          .field<&R::link_protocols, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorLink>>>>(
              "link_protocols")
          .field<&R::flows, codec::Optional<codec::NonEmptyList<codec::Enum<InterceptorFlow>>>>("flows")
          .field<&R::messages, codec::NonEmptyList<codec::Enum<LowPassFilterMessage>>>("messages", {.required = true})
          .field<&R::key_exprs, codec::NonEmptyList<codec::ContextKeyExpr>>("key_exprs", {.required = true})
          .field<&R::size_limit, codec::U64>("size_limit", {.required = true}));
  return d;
}

}  // namespace qurel::config
