// SingleOrBoxHashSet<T>: a set that is empty, holds one element inline, or holds a boxed hash
// set. Most sets in routing hold one element (the children of a resource keyed by chunk
// text), so that case costs no allocation. Lookups and removals take a borrowed key when
// Hash and Eq are transparent. Thread safety: none of its own; the owner guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::collections {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class SingleOrBoxHashSet {
  using Set = std::unordered_set<T, Hash, Eq>;
  using Box = std::unique_ptr<Set>;

 public:
  // Visits the elements; invalidated by any insertion or removal.
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;

    const_iterator() = default;
    const T& operator*() const { return single_ != nullptr ? *single_ : *it_; }
    const T* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (single_ != nullptr) {
        single_ = nullptr;
      } else {
        ++it_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.single_ == b.single_ && a.it_ == b.it_;
    }

   private:
    friend class SingleOrBoxHashSet;
    explicit const_iterator(const T* single) : single_(single) {}
    explicit const_iterator(typename Set::const_iterator it) : it_(it) {}

    const T* single_ = nullptr;
    typename Set::const_iterator it_{};
  };

  // The element equal to `key`, or nullptr. Valid until the set changes.
  template <class Key>
  const T* get(const Key& key) const {
    if (const T* one = std::get_if<T>(&slot_)) return Eq{}(*one, key) ? one : nullptr;
    if (const Box* box = std::get_if<Box>(&slot_)) {
      auto found = (*box)->find(key);
      return found == (*box)->end() ? nullptr : &*found;
    }
    return nullptr;
  }
  template <class Key>
  bool contains(const Key& key) const {
    return get(key) != nullptr;
  }

  // Adds `value`; an element equal to it is replaced and returned.
  std::optional<T> insert(T value) {
    if (std::holds_alternative<std::monostate>(slot_)) {
      slot_.template emplace<T>(std::move(value));
      return std::nullopt;
    }
    if (T* one = std::get_if<T>(&slot_)) {
      if (Eq{}(*one, value)) return std::exchange(*one, std::move(value));
      auto box = std::make_unique<Set>();
      box->insert(std::move(*one));
      box->insert(std::move(value));
      slot_ = std::move(box);
      return std::nullopt;
    }
    Set& set = *std::get<Box>(slot_);
    if (set.empty()) {
      slot_.template emplace<T>(std::move(value));
      return std::nullopt;
    }
    auto found = set.find(value);
    if (found == set.end()) {
      set.insert(std::move(value));
      return std::nullopt;
    }
    auto node = set.extract(found);
    std::optional<T> previous = std::move(node.value());
    node.value() = std::move(value);
    set.insert(std::move(node));
    return previous;
  }

  // Takes the element equal to `key` out; a set left with one element holds it inline.
  template <class Key>
  std::optional<T> remove(const Key& key) {
    if (T* one = std::get_if<T>(&slot_)) {
      if (!Eq{}(*one, key)) return std::nullopt;
      std::optional<T> taken = std::move(*one);
      slot_.template emplace<std::monostate>();
      return taken;
    }
    Box* box = std::get_if<Box>(&slot_);
    if (box == nullptr) return std::nullopt;
    Set& set = **box;
    auto found = set.find(key);
    if (found == set.end()) return std::nullopt;
    std::optional<T> taken = std::move(set.extract(found).value());
    if (set.size() == 1) {
      T last = std::move(set.extract(set.begin()).value());
      slot_.template emplace<T>(std::move(last));
    } else if (set.empty()) {
      slot_.template emplace<std::monostate>();
    }
    return taken;
  }

  // Takes every element out, leaving the set empty.
  std::vector<T> drain() {
    std::vector<T> out;
    if (T* one = std::get_if<T>(&slot_)) {
      out.push_back(std::move(*one));
    } else if (Box* box = std::get_if<Box>(&slot_)) {
      out.reserve((*box)->size());
      while (!(*box)->empty()) out.push_back(std::move((*box)->extract((*box)->begin()).value()));
    }
    slot_.template emplace<std::monostate>();
    return out;
  }

  bool empty() const { return size() == 0; }
  std::size_t size() const {
    if (std::holds_alternative<T>(slot_)) return 1;
    if (const Box* box = std::get_if<Box>(&slot_)) return (*box)->size();
    return 0;
  }
  // True while the elements live in the boxed hash set.
  bool is_boxed() const { return std::holds_alternative<Box>(slot_); }

  const_iterator begin() const {
    if (const T* one = std::get_if<T>(&slot_)) return const_iterator(one);
    if (const Box* box = std::get_if<Box>(&slot_)) return const_iterator((*box)->cbegin());
    return const_iterator();
  }
  const_iterator end() const {
    if (const Box* box = std::get_if<Box>(&slot_)) return const_iterator((*box)->cend());
    return const_iterator();
  }

 private:
  std::variant<std::monostate, T, Box> slot_;
};

}  // namespace qurel::collections
