// Sample: one datum delivered to a subscriber (a put or a delete), and SampleMessage, what the
// session hands a subscriber's callback: the key the datum matched under and the received body,
// out of which the sample takes payload, encoding and attachment without copying their bytes.
// Thread safety: value types.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/sample_kind.hpp>
#include <qurel/message/push_body.hpp>
#include <qurel/message/source_info.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <cstdint>
#include <optional>

namespace qurel {

using SourceInfo = message::SourceInfoType;

// The key a body is delivered under, the body (taken from by the sample built of it), the
// message's QoS byte and the reliability it arrived with.
struct SampleMessage {
  KeyExpr key_expr;
  message::PushBody& body;
  std::uint8_t qos;
  protocol::Reliability reliability;
};

struct Sample {
  KeyExpr key_expr;
  QBytes payload{};
  SampleKind kind = SampleKind::Put;
  Encoding encoding{};
  std::optional<protocol::Timestamp> timestamp{};
  // The QoS byte: bits 0-2 priority, 0x08 Block, 0x10 express, 0x20 BlockFirst.
  std::uint8_t qos = 0x05;
  protocol::Reliability reliability = protocol::Reliability::Reliable;
  std::optional<SourceInfo> source_info{};
  std::optional<QBytes> attachment{};

  // Takes payload, encoding and attachment out of the message's body (leaving an empty payload,
  // the default encoding and no attachment behind) and the key out of the message.
  static Sample from_message(SampleMessage& message);
};

template <>
struct CallbackParameter<Sample> {
  using Message = SampleMessage;
  static Sample from_message(Message& message) { return Sample::from_message(message); }
};

}  // namespace qurel
