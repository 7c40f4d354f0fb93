// An RAII scope that adds named fields to every log line written inside it on this
// thread: Span s("sess", {{"qid", id}}) gives lines the prefix "sess{qid=...}: ".
// Spans nest. A span covers synchronous code only: never hold one across co_await, since
// a coroutine may resume on another thread. Thread safety: a span belongs to its thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qurel::log {

struct SpanField {
  std::string_view name;
  std::string value;
};

class Span {
 public:
  Span(std::string_view name, std::initializer_list<SpanField> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The prefix the open spans of this thread give a line ("" when none is open).
  static std::string current_prefix();

 private:
  std::size_t depth_;
};

}  // namespace qurel::log
