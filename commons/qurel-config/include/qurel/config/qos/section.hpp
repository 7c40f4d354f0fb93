// The qos section: the publisher QoS rules (publication) and the QoS overwrite rules
// (network). Path access reaches each list only whole (qos/publication, qos/network).
// Thread safety: plain values.
#pragma once

#include <qurel/config/qos/overwrite.hpp>
#include <qurel/config/qos/publication.hpp>
#include <qurel/config/record_fwd.hpp>

#include <vector>

namespace qurel::config {

struct QoSConfig {
  PublisherQoSConfList publication = {};
  std::vector<QosOverwriteItemConf> network = {};

  bool operator==(const QoSConfig&) const = default;
  static const RecordDesc<QoSConfig>& record_desc();
};

}  // namespace qurel::config
