#include <qurel/api/testing/fake_runtime.hpp>

#include <qurel/config/config.hpp>

namespace qurel::api::testing {

std::vector<message::Declare> declares(const RecordingPrimitives& face) {
  std::vector<message::Declare> out;
  for (const auto& received : face.received()) {
    if (const auto* d = std::get_if<message::Declare>(&received)) out.push_back(*d);
  }
  return out;
}

std::size_t closes(const RecordingPrimitives& face) {
  std::size_t n = 0;
  for (const auto& received : face.received()) n += std::holds_alternative<RecordingPrimitives::Close>(received) ? 1 : 0;
  return n;
}

FakeRuntime::FakeRuntime() : FakeRuntime(::qurel::config::Config{}) {}

FakeRuntime::FakeRuntime(const ::qurel::config::Config& config) : FakeRuntime(::qurel::config::Config(config).expanded()) {}

FakeRuntime::FakeRuntime(::qurel::config::ExpandedConfig config)
    : qid_(config.id()), config_(std::make_unique<::qurel::config::Notifier<::qurel::config::ExpandedConfig>>(std::move(config))) {}

FakeRuntime::~FakeRuntime() = default;

std::pair<std::size_t, std::shared_ptr<net::primitives::Primitives>> FakeRuntime::new_primitives(
    std::shared_ptr<net::primitives::EPrimitives> session) {
  const std::size_t id = next_face_id_.fetch_add(1, std::memory_order_relaxed);
  auto face = std::make_shared<RecordingPrimitives>();
  if (auto on_send = *on_send_.lock()) {
    face->set_on_receive([id, on_send = std::move(on_send)](const RecordingPrimitives::Received& received) {
      on_send(id, received);
    });
  }
  faces_.lock()->push_back(Face{id, face, session});
  return {id, face};
}

::qurel::config::GenericConfig FakeRuntime::get_config() const {
  return std::make_shared<::qurel::config::Notifier<::qurel::config::ExpandedConfig>>(*config_);
}

}  // namespace qurel::api::testing
