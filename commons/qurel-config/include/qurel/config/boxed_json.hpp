// BoxedJson: a free JSON value held behind a pointer, so that a header can declare a record
// holding one without including nlohmann/json.hpp. Copies are deep and equality compares
// the values, as for the value itself; a default or moved-from box holds null.
// Thread safety: a plain value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace qurel::config {

class BoxedJson {
 public:
  BoxedJson() = default;
  explicit BoxedJson(nlohmann::json value);
  BoxedJson(const BoxedJson& other);
  BoxedJson(BoxedJson&& other) noexcept = default;
  BoxedJson& operator=(const BoxedJson& other);
  BoxedJson& operator=(BoxedJson&& other) noexcept = default;
  ~BoxedJson();

  // Valid until this box is changed or destroyed.
  const nlohmann::json& get() const;

  friend bool operator==(const BoxedJson& a, const BoxedJson& b);

 private:
  std::unique_ptr<nlohmann::json> value_;  // null: the JSON null
};

}  // namespace qurel::config
