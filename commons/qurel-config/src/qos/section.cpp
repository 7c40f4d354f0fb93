#include <qurel/config/qos/section.hpp>
#include <qurel/config/record.hpp>

namespace qurel::config {

const RecordDesc<QoSConfig>& QoSConfig::record_desc() {
  using R = QoSConfig;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("QoSConfig", Defaults::yes)
                          .field<&R::publication, codec::PublisherQoSList>("publication")
                          .field<&R::network, codec::List<codec::Record<QosOverwriteItemConf>>>("network"));
  return d;
}

}  // namespace qurel::config
