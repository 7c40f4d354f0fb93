// A list that holds at least one element at all times. Made from a vector that is checked
// (from()), or from one first element; a default-made one holds one default element.
// Thread safety: a plain value.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::config {

template <class T>
class NonEmptyVector {
 public:
  NonEmptyVector() : items_(1) {}
  explicit NonEmptyVector(T first) { items_.push_back(std::move(first)); }

  // Nothing when `items` is empty.
  static std::optional<NonEmptyVector> from(std::vector<T> items) {
    if (items.empty()) return std::nullopt;
    return NonEmptyVector(Checked{}, std::move(items));
  }

  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  const T& front() const { return items_.front(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void push_back(T item) { items_.push_back(std::move(item)); }

  bool operator==(const NonEmptyVector&) const = default;

 private:
  // Needs no default T, so element types without one (key expressions, ids) can be held.
  struct Checked {};
  NonEmptyVector(Checked, std::vector<T> items) : items_(std::move(items)) {}

  std::vector<T> items_;
};

}  // namespace qurel::config
