#include <qurel/api/sample.hpp>

#include <type_traits>
#include <utility>
#include <variant>

namespace qurel {

Sample Sample::from_message(SampleMessage& message) {
  Sample sample{.key_expr = std::move(message.key_expr), .qos = message.qos, .reliability = message.reliability};
  std::visit(
      [&](auto& body) {
        sample.timestamp = body.timestamp;
        sample.source_info = body.ext_sinfo;
        if (auto attachment = std::exchange(body.ext_attachment, std::nullopt)) {
          sample.attachment = QBytes(std::move(*attachment));
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, message::Put>) {
          sample.kind = SampleKind::Put;
          sample.payload = QBytes(std::exchange(body.payload, buffers::QBuf()));
          sample.encoding = Encoding::from_wire(std::exchange(body.encoding, message::Encoding{}));
        } else {
          sample.kind = SampleKind::Delete;
        }
      },
      message.body);
  return sample;
}

}  // namespace qurel
