#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/qos/publication.hpp>
#include <qurel/config/record.hpp>

#include "qos/name_codec.hpp"

namespace qurel::config {

namespace codec {

using Rules = List<Record<PublisherQoSConf>>;

void PublisherQoSList::write(std::string& out, const PublisherQoSConfList& l) { Rules::write(out, l.rules); }

nlohmann::json PublisherQoSList::to_json(const PublisherQoSConfList& l) { return Rules::to_json(l.rules); }

void PublisherQoSList::debug(std::string& out, const PublisherQoSConfList& l) {
  out += "PublisherQoSConfList(";
  Rules::debug(out, l.rules);
  out += ')';
}

}  // namespace codec

const RecordDesc<PublisherQoSConfig>& PublisherQoSConfig::record_desc() {
  using R = PublisherQoSConfig;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("PublisherQoSConfig", Defaults::no, UnknownKeys::skip)
          .field<&R::congestion_control, codec::Optional<qos::Name<qos::CongestionControlConf>>>("congestion_control")
          .field<&R::priority, codec::Optional<qos::Name<qos::PriorityConf>>>("priority")
          .field<&R::express, codec::Optional<codec::Bool>>("express")
          .field<&R::reliability, codec::Optional<qos::Name<qos::ReliabilityConf>>>("reliability")
          .field<&R::allowed_destination, codec::Optional<qos::Name<qos::PublisherLocalityConf>>>(
              "allowed_destination"));
  return d;
}

const RecordDesc<PublisherQoSConf>& PublisherQoSConf::record_desc() {
  using R = PublisherQoSConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("PublisherQoSConf", Defaults::no, UnknownKeys::skip)
                          .field<&R::key_exprs, codec::List<codec::ContextKeyExpr>>("key_exprs", {.required = true})
                          .field<&R::config, codec::Record<PublisherQoSConfig>>("config", {.required = true}));
  return d;
}

std::expected<PublisherQoSConfList, ReadError> PublisherQoSConfList::read(const J5Value& v) {
  auto rules = codec::Rules::read(v, v.pos);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return PublisherQoSConfList{std::move(*rules)};
}

KeBoxTree<PublisherQoSConfig> publisher_qos_tree(const PublisherQoSConfList& list) {
  return KeBoxTree<PublisherQoSConfig>::from_rules(list.rules);
}

}  // namespace qurel::config
