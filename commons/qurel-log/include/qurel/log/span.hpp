// An RAII scope that adds named fields to every log line written inside it on this
// thread: Span s("sess", {{"qid", id}}) gives lines the prefix "sess{qid=...}: ".
// Spans nest. A span covers synchronous code only: never hold one across co_await, since
// a coroutine may resume on another thread. A span entered often with the same fields is
// built once (Span::frame) and entered from it without allocating. A span may be moved on its
// thread; the moved-from one leaves nothing. Thread safety: a span belongs to its thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qurel::log {

struct SpanField {
  std::string_view name;
  std::string value;
};

class Span {
 public:
  using Frame = std::shared_ptr<const std::string>;

  Span(std::string_view name, std::initializer_list<SpanField> fields = {});
  explicit Span(Frame frame);
  ~Span();
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The text of a span with `name` and `fields`, to enter many times.
  static Frame frame(std::string_view name, std::initializer_list<SpanField> fields = {});

  // The prefix the open spans of this thread give a line ("" when none is open).
  static std::string current_prefix();

 private:
  static constexpr std::size_t kMoved = static_cast<std::size_t>(-1);
  std::size_t depth_;
};

}  // namespace qurel::log
