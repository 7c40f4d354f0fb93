// The declaration a session or client sends for `body`: no interest, declaration QoS.
#pragma once

#include <qurel/message/declare.hpp>

#include <optional>
#include <utility>

namespace qurel::bench {

inline message::Declare declare_of(message::DeclareBody body) {
  return message::Declare{.interest_id = std::nullopt,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {},
                          .body = std::move(body)};
}

}  // namespace qurel::bench
