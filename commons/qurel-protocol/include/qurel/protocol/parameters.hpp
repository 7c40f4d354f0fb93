// Parameters: a ";"-separated list of key=value entries, as in an endpoint's metadata
// ("?" part) and config ("#" part) and in selector parameters. A key without "=" has an
// empty value; empty entries are skipped; trailing ";" are trimmed.
// A Parameters either borrows its text (from()) or owns it (owned(), into_owned(), and after
// any change). A borrowed Parameters is valid as long as the text it was made from.
// Thread safety: a value type; distinct objects are independent.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::protocol {

// A key and its value. Both borrow the text they were read from.
using ParameterEntry = std::pair<std::string_view, std::string_view>;

// The entries of a parameter text, in order, empty entries skipped. Borrows the text.
class ParameterRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ParameterEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const ParameterEntry*;
    using reference = const ParameterEntry&;

    iterator() = default;
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      advance();
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.done_ == b.done_ && a.rest_.data() == b.rest_.data() && a.rest_.size() == b.rest_.size();
    }

   private:
    friend class ParameterRange;
    explicit iterator(std::string_view text) : rest_(text), done_(false) { advance(); }
    void advance();

    std::string_view rest_;
    ParameterEntry entry_;
    bool done_ = true;
  };

  explicit ParameterRange(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

namespace parameters {

// The value of the first entry whose key equals `key`; nothing when no entry has it.
std::optional<std::string_view> get(std::string_view text, std::string_view key);
// The value of `key` split at "|"; empty when the key is absent.
std::vector<std::string_view> values(std::string_view text, std::string_view key);
inline ParameterRange iter(std::string_view text) { return ParameterRange(text); }
// "k1=v1;k2=v2" in the given order; an empty key is skipped, an empty value is written as
// the key alone. An empty list gives "".
std::string from_iter(std::span<const ParameterEntry> entries);
// The entries of `text` with `key` set to `value` (an earlier value replaced), sorted by
// key then value.
std::string insert_sorted(std::string_view text, std::string_view key, std::string_view value);

}  // namespace parameters

class Parameters {
 public:
  // No parameters.
  Parameters() = default;
  // Borrows `text` (trailing ";" trimmed): valid while `text` lives.
  static Parameters from(std::string_view text);
  static Parameters owned(std::string text);

  std::string_view as_str() const { return owned_ ? std::string_view(storage_) : borrowed_; }
  bool is_empty() const { return as_str().empty(); }
  bool is_owned() const { return owned_; }

  std::optional<std::string_view> get(std::string_view key) const { return parameters::get(as_str(), key); }
  std::vector<std::string_view> values(std::string_view key) const { return parameters::values(as_str(), key); }
  ParameterRange iter() const { return ParameterRange(as_str()); }

  // A copy that owns its text.
  Parameters into_owned() const { return owned(std::string(as_str())); }

  // Keeps the entries whose key is not in `entries`, then appends `entries`, and rebuilds
  // the text (so a merged-in entry replaces an existing one). The result owns its text.
  void extend_from_iter(std::span<const ParameterEntry> entries);

  friend bool operator==(const Parameters& a, const Parameters& b) { return a.as_str() == b.as_str(); }

 private:
  std::string storage_;
  std::string_view borrowed_;
  bool owned_ = false;
};

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::Parameters> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::Parameters& p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(p.as_str(), ctx);
  }
};
