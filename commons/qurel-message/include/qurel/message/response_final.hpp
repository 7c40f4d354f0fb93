// ResponseFinal: the end of the answers to a Request, addressed by its id `rid`.
// Thread safety: a value type.
#pragma once

#include <qurel/message/qos_type.hpp>
#include <qurel/message/request.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <optional>

namespace qurel::message {

struct ResponseFinal {
  RequestId rid = 0;
  QoSType ext_qos;
  std::optional<protocol::Timestamp> ext_tstamp;

  friend bool operator==(const ResponseFinal&, const ResponseFinal&) = default;
};

}  // namespace qurel::message
