// Chunk cursors over key-expression text: walk "/"-separated chunks forwards or backwards
// without allocating. Work on any bytes: "" is one empty chunk, "a/" ends with an empty one.
#pragma once

#include <cstddef>
#include <string_view>

namespace qurel::ke_detail {

inline constexpr std::string_view kDoubleStar = "**";

inline bool is_double_star(std::string_view chunk) noexcept { return chunk == kDoubleStar; }

// Points at one chunk of `text`; done() once past the last chunk.
class ChunkCursor {
 public:
  explicit ChunkCursor(std::string_view text) noexcept : text_(text) { settle(); }

  bool done() const noexcept { return begin_ > text_.size(); }
  std::string_view chunk() const noexcept { return text_.substr(begin_, end_ - begin_); }
  // Offset of the current chunk's first byte.
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }
  void advance() noexcept {
    begin_ = end_ + 1;
    settle();
  }

 private:
  void settle() noexcept {
    if (begin_ > text_.size()) return;
    const std::size_t slash = text_.find('/', begin_);
    end_ = slash == std::string_view::npos ? text_.size() : slash;
  }

  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Walks chunks from the last one to the first.
class ReverseChunkCursor {
 public:
  explicit ReverseChunkCursor(std::string_view text) noexcept : text_(text), end_(text.size()) { settle(); }

  bool done() const noexcept { return done_; }
  std::string_view chunk() const noexcept { return text_.substr(begin_, end_ - begin_); }
  // Offset of the current chunk's first byte.
  std::size_t begin() const noexcept { return begin_; }
  void advance() noexcept {
    if (begin_ == 0) {
      done_ = true;
      return;
    }
    end_ = begin_ - 1;
    settle();
  }

 private:
  void settle() noexcept {
    const std::size_t slash = end_ == 0 ? std::string_view::npos : text_.rfind('/', end_ - 1);
    begin_ = slash == std::string_view::npos ? 0 : slash + 1;
  }

  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_;
  bool done_ = false;
};

inline bool has_double_star(std::string_view text) noexcept {
  for (ChunkCursor c(text); !c.done(); c.advance()) {
    if (is_double_star(c.chunk())) return true;
  }
  return false;
}

}  // namespace qurel::ke_detail
