#include <qurel/config/boxed_json.hpp>

#include <nlohmann/json.hpp>

namespace qurel::config {

BoxedJson::BoxedJson(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}

BoxedJson::BoxedJson(const BoxedJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

BoxedJson& BoxedJson::operator=(const BoxedJson& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}

BoxedJson::~BoxedJson() = default;

const nlohmann::json& BoxedJson::get() const {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& null = *new nlohmann::json();
  return value_ ? *value_ : null;
}

bool operator==(const BoxedJson& a, const BoxedJson& b) { return a.get() == b.get(); }

}  // namespace qurel::config
