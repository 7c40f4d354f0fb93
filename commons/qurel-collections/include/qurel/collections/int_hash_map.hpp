// IntHashMap<K, V>: a map from small unsigned integer keys (face ids, expression ids). Kept as
// a vector indexed by key while the keys are dense, and moved to a hash map for good once
// they are sparse: inserting key k into the vector when k > 15 and 4 * count < 3 * k.
// Thread safety: none of its own; the owner guards it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel::collections {

template <std::unsigned_integral K, class V>
class IntHashMap {
  using Dense = std::vector<std::optional<V>>;
  using Sparse = std::unordered_map<K, V>;

 public:
  // Iterates (key, value) pairs: in key order while dense, in hash order once sparse.
  // Invalidated by any insertion or removal.
  template <bool Const>
  class Iterator {
    using Map = std::conditional_t<Const, const IntHashMap, IntHashMap>;
    using SparseIt = std::conditional_t<Const, typename Sparse::const_iterator, typename Sparse::iterator>;
    using Ref = std::conditional_t<Const, const V&, V&>;

   public:
    using value_type = std::pair<K, Ref>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    value_type operator*() const {
      if (map_->dense_mode_) return {static_cast<K>(index_), *map_->dense_[index_]};
      return {sparse_->first, sparse_->second};
    }
    Iterator& operator++() {
      if (map_->dense_mode_) {
        ++index_;
        skip_empty();
      } else {
        ++sparse_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.dense() ? a.index_ == b.index_ : a.sparse_ == b.sparse_;
    }

   private:
    friend class IntHashMap;
    Iterator(Map* map, std::size_t index, SparseIt sparse) : map_(map), index_(index), sparse_(sparse) {
      if (map_->dense_mode_) skip_empty();
    }
    bool dense() const { return map_->dense_mode_; }
    void skip_empty() {
      while (index_ < map_->dense_.size() && !map_->dense_[index_]) ++index_;
    }

    Map* map_ = nullptr;
    std::size_t index_ = 0;
    SparseIt sparse_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  // Stores `value` at `key`; returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    if (!dense_mode_) {
      auto found = sparse_.find(key);
      if (found == sparse_.end()) {
        sparse_.emplace(key, std::move(value));
        return std::nullopt;
      }
      return std::exchange(found->second, std::move(value));
    }
    const std::size_t slot = static_cast<std::size_t>(key);
    if (key >= dense_.size()) {
      if (sparse_enough(key)) {
        to_sparse();
        sparse_.emplace(key, std::move(value));
        return std::nullopt;
      }
      dense_.resize(slot + 1);
    }
    std::optional<V> previous = std::exchange(dense_[slot], std::move(value));
    if (!previous) ++count_;
    return previous;
  }

  // The value at `key`, made by `make()` and stored first when absent.
  template <class Make>
  V& get_or_insert_with(K key, Make&& make) {
    if (V* present = get(key)) return *present;
    insert(key, std::forward<Make>(make)());
    return *get(key);
  }

  V* get(K key) { return const_cast<V*>(std::as_const(*this).get(key)); }
  const V* get(K key) const {
    if (!dense_mode_) {
      auto found = sparse_.find(key);
      return found == sparse_.end() ? nullptr : &found->second;
    }
    if (key >= dense_.size() || !dense_[key]) return nullptr;
    return &*dense_[key];
  }
  bool contains(K key) const { return get(key) != nullptr; }

  // Takes the value at `key` out of the map.
  std::optional<V> remove(K key) {
    if (!dense_mode_) {
      auto node = sparse_.extract(key);
      if (node.empty()) return std::nullopt;
      return std::move(node.mapped());
    }
    if (key >= dense_.size() || !dense_[key]) return std::nullopt;
    std::optional<V> taken = std::exchange(dense_[key], std::nullopt);
    --count_;
    return taken;
  }

  std::size_t size() const { return dense_mode_ ? count_ : sparse_.size(); }
  bool empty() const { return size() == 0; }
  // True while the entries live in the key-indexed vector.
  bool is_dense() const { return dense_mode_; }

  // Empties the map; it starts dense again.
  void clear() {
    dense_.clear();
    sparse_.clear();
    dense_mode_ = true;
    count_ = 0;
  }

  iterator begin() { return iterator(this, 0, sparse_.begin()); }
  iterator end() { return iterator(this, dense_.size(), sparse_.end()); }
  const_iterator begin() const { return const_iterator(this, 0, sparse_.begin()); }
  const_iterator end() const { return const_iterator(this, dense_.size(), sparse_.end()); }

 private:
  bool sparse_enough(K key) const {
    const std::uint64_t k = key;
    if (k <= 15) return false;
    if (k > std::numeric_limits<std::uint64_t>::max() / 4) return true;
    return 4 * static_cast<std::uint64_t>(count_) < 3 * k;
  }

  void to_sparse() {
    sparse_.reserve(count_ + 1);
    for (std::size_t i = 0; i < dense_.size(); ++i) {
      if (dense_[i]) sparse_.emplace(static_cast<K>(i), std::move(*dense_[i]));
    }
    dense_.clear();
    dense_.shrink_to_fit();
    dense_mode_ = false;
  }

  Dense dense_;
  Sparse sparse_;
  bool dense_mode_ = true;
  std::size_t count_ = 0;  // present entries of dense_
};

}  // namespace qurel::collections
