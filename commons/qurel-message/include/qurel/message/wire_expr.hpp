// WireExpr: a key expression as it travels: a scope (the 16-bit id of a prefix declared
// earlier; 0 = none, the root), a suffix text appended to it, and a Mapping saying whose
// declaration the scope id is. The suffix is owned; or borrowed from text the caller keeps
// alive (the publication path borrows the key's text to avoid a copy); or a view of a received
// batch, whose buffer it keeps alive as the payload slices do (the decoder reads data messages
// so). to_owned() detaches it: whatever keeps a key beyond the message calls it. An owned suffix
// of at most kInlineSuffix bytes given as a string_view is held in the expression itself, in
// the room a view takes anyway: no allocation, and for a decoded key no count on its batch.
// Thread safety: a value type; a borrowed one is valid while its text lives.
#pragma once

#include <qurel/buffers/qslice.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qurel::message {

// A key-expression id: 0 names the root scope, so ids handed out start at 1.
using ExprId = std::uint16_t;
inline constexpr ExprId kRootExprId = 0;

// Receiver: the scope is an id the receiver of the message declared; Sender: one its sender
// declared.
enum class Mapping : std::uint8_t { Receiver = 0, Sender = 1 };

inline constexpr Mapping kDefaultMapping = Mapping::Receiver;

// A suffix a WireExpr holds in place; bytes past `len` are unused.
struct InlineSuffixText {
  static constexpr std::size_t kCapacity = 46;
  std::uint8_t len = 0;
  char bytes[kCapacity];
};

class WireExpr {
 public:
  // The longest suffix held in the expression itself.
  static constexpr std::size_t kInlineSuffix = InlineSuffixText::kCapacity;

  // The empty expression: scope 0, empty suffix, mapping Receiver (the zero value).
  WireExpr() = default;
  WireExpr(ExprId scope, std::string suffix, Mapping mapping)
      : scope_(scope), mapping_(mapping), suffix_(std::in_place_index<kOwned>, std::move(suffix)) {}

  // Scope 0 and the whole key text as an owned suffix.
  static WireExpr from_key(std::string_view key) { return WireExpr(kRootExprId, std::string(key), kDefaultMapping); }
  // A suffix borrowed from `suffix`, which must outlive the expression (and its copies).
  static WireExpr borrowed(ExprId scope, std::string_view suffix, Mapping mapping) {
    WireExpr w;
    w.scope_ = scope;
    w.suffix_.emplace<kBorrowed>(suffix);
    w.mapping_ = mapping;
    return w;
  }
  static WireExpr empty() { return WireExpr(); }

  ExprId scope() const { return scope_; }
  std::string_view suffix() const {
    switch (suffix_.index()) {
      case kOwned: return *std::get_if<kOwned>(&suffix_);
      case kBorrowed: return *std::get_if<kBorrowed>(&suffix_);
      case kInline: {
        const InlineText& text = *std::get_if<kInline>(&suffix_);
        return {text.bytes, text.len};
      }
      default: {
        const buffers::QSlice& text = *std::get_if<kViewed>(&suffix_);
        return {reinterpret_cast<const char*>(text.data()), text.len()};
      }
    }
  }
  Mapping mapping() const { return mapping_; }
  bool is_borrowed() const { return suffix_.index() == kBorrowed; }
  // The suffix is a view of a received batch (and keeps it alive).
  bool is_viewed() const { return suffix_.index() == kViewed; }
  bool has_suffix() const { return !suffix().empty(); }
  // The slice of the received batch the suffix views, or nullptr when the suffix is owned or
  // borrowed. Valid while this expression lives; copying the slice keeps the batch alive.
  const buffers::QSlice* suffix_slice() const { return std::get_if<kViewed>(&suffix_); }

  // Scope 0 and an empty suffix, whatever the mapping. Undeclarations received from routing
  // carry an empty `ext_wire_expr` with either mapping (routing sends Receiver, sessions send
  // Sender), so the session API must test them with this, not with == empty(): otherwise an
  // UndeclareToken from routing would be resolved as the empty key and delivered as a Delete.
  bool is_empty() const { return scope_ == kRootExprId && suffix().empty(); }

  // A copy that owns its suffix.
  WireExpr to_owned() const { return WireExpr(scope_, std::string(suffix()), mapping_); }
  // The same scope and mapping with `suffix` (copied) as the suffix.
  WireExpr with_suffix(std::string_view suffix) const { return WireExpr(scope_, std::string(suffix), mapping_); }

  void set_scope(ExprId scope) { scope_ = scope; }
  void set_mapping(Mapping mapping) { mapping_ = mapping; }
  void set_suffix(std::string suffix) { suffix_.emplace<kOwned>(std::move(suffix)); }
  // An owned copy of `text` (which may be this expression's own suffix).
  void set_suffix(std::string_view text) {
    if (text.size() <= kInlineSuffix) {
      // In place when the suffix is inline already (a decoder's fresh expression) and `text`
      // is not its own bytes; through a copy otherwise.
      auto* in = std::get_if<kInline>(&suffix_);
      if (in != nullptr && !overlaps(text, *in)) {
        in->len = static_cast<std::uint8_t>(text.size());
        copy_short(in->bytes, text.data(), text.size());
        return;
      }
      InlineText copy{};  // whole, as the variant copies it whole
      copy.len = static_cast<std::uint8_t>(text.size());
      copy_short(copy.bytes, text.data(), text.size());
      suffix_.emplace<kInline>(copy);
    } else if (auto* owned = std::get_if<kOwned>(&suffix_)) {
      owned->assign(text);
    } else {
      suffix_.emplace<kOwned>(text);
    }
  }
  // The suffix becomes the bytes of `text` (UTF-8, checked by the caller), kept by sharing
  // its buffer.
  void set_suffix_view(buffers::QSlice text) { suffix_.emplace<kViewed>(std::move(text)); }

  // The key text used in admin log events: the suffix when the scope is 0, otherwise
  // "<encoded_expr>" (the text cannot be known without the declaring side's table).
  std::string_view key_text() const { return scope_ == kRootExprId ? suffix() : std::string_view("<encoded_expr>"); }

  // Equal when scope, suffix text and mapping are (owned or borrowed alike).
  friend bool operator==(const WireExpr& a, const WireExpr& b) {
    return a.scope_ == b.scope_ && a.mapping_ == b.mapping_ && a.suffix() == b.suffix();
  }

 private:
  // The empty suffix is an inline one: a default-made expression (a decoder's) costs two
  // stores to make and nothing to destroy.
  static constexpr std::size_t kInline = 0;
  static constexpr std::size_t kOwned = 1;
  static constexpr std::size_t kBorrowed = 2;
  static constexpr std::size_t kViewed = 3;

  using InlineText = InlineSuffixText;
  static_assert(sizeof(InlineText) <= sizeof(buffers::QSlice), "an inline suffix takes no more room than a view");

  static bool overlaps(std::string_view text, const InlineText& in) {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto own = reinterpret_cast<std::uintptr_t>(in.bytes);
    return at < own + kInlineSuffix && own < at + text.size();
  }

  // Copies n <= kInlineSuffix bytes as a few fixed-size words (overlapping where n is not a
  // multiple) instead of a call: keys are short.
  static void copy_short(char* to, const char* from, std::size_t n) {
    static_assert(kInlineSuffix <= 48, "three words cover an inline suffix");
    if (n >= 16) {
      // No loop: the compiler cannot bound one and warns of writes past the array.
      std::memcpy(to, from, 16);
      if (n > 32) std::memcpy(to + 16, from + 16, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

  ExprId scope_ = kRootExprId;
  Mapping mapping_ = kDefaultMapping;
  std::variant<InlineText, std::string, std::string_view, buffers::QSlice> suffix_;
};

}  // namespace qurel::message

// "Receiver" or "Sender".
template <>
struct fmt::formatter<qurel::message::Mapping> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::message::Mapping m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(m == qurel::message::Mapping::Sender ? "Sender" : "Receiver",
                                                    ctx);
  }
};

// "{scope}:{suffix}", with ":S" after the scope when the mapping is Sender ("3:S:/c").
template <>
struct fmt::formatter<qurel::message::WireExpr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::message::WireExpr& w, FormatContext& ctx) const {
    const char* mapping = w.mapping() == qurel::message::Mapping::Sender ? ":S" : "";
    return fmt::formatter<std::string_view>::format(fmt::format("{}{}:{}", w.scope(), mapping, w.suffix()), ctx);
  }
};
