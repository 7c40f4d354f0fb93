// A recursive-descent reader of the json5.org grammar, and of strict JSON as a dialect.
#include <qurel/config/json5.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace qurel::config {

std::string ReadError::to_string() const {
  if (dialect == Dialect::json) return fmt::format("{} at line {} column {}", message, line, col);
  return message;
}

namespace {

constexpr std::uint32_t kLineSep = 0x2028;
constexpr std::uint32_t kParaSep = 0x2029;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_json5_space(std::uint32_t c) {
  switch (c) {
    case '\t': case '\n': case 0x0B: case 0x0C: case '\r': case ' ':
    case 0xA0: case 0xFEFF: case kLineSep: case kParaSep:
    case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_json5_line_end(std::uint32_t c) { return c == '\n' || c == '\r' || c == kLineSep || c == kParaSep; }

bool is_hex(std::uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

std::uint32_t hex_value(std::uint32_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Identifier characters of unquoted keys. Non-ASCII code points other than white space
// are accepted as letters: the keys are compared with fixed names afterwards, so a wider
// set costs nothing and spares a Unicode category table.
bool is_ident_start(std::uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
         (c >= 0x80 && c <= 0x10FFFF && !is_json5_space(c));
}
bool is_ident_part(std::uint32_t c) { return is_ident_start(c) || is_digit(c); }

std::string describe_char(std::uint32_t c) {
  if (c >= 0x21 && c < 0x7F) return fmt::format("`{}`", static_cast<char>(c));
  return fmt::format("U+{:04X}", c);
}

constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr std::uint32_t kInvalid = 0xFFFFFFFE;

class Parser {
 public:
  Parser(std::string_view text, Dialect dialect) : s_(text), dialect_(dialect) {}

  std::expected<J5Value, ReadError> run() {
    if (auto bad = check_utf8()) return std::unexpected(*bad);
    if (dialect_ == Dialect::json && peek() == 0xFEFF) advance();
    J5Value out;
    if (auto e = skip_space()) return std::unexpected(*e);
    if (auto e = value(out, 0)) return std::unexpected(*e);
    if (auto e = skip_space()) return std::unexpected(*e);
    if (peek() != kEnd) return std::unexpected(error("trailing characters"));
    return out;
  }

 private:
  // The whole text is checked first, so that the parser can decode without checks.
  std::optional<ReadError> check_utf8() {
    for (std::size_t i = 0; i < s_.size();) {
      std::size_t n = utf8_length(s_, i);
      if (n == 0) {
        while (i_ < i) advance();
        return error("invalid UTF-8");
      }
      i += n;
    }
    return std::nullopt;
  }

  // The code point at the cursor; kInvalid on bytes that are no UTF-8 (only reached while
  // check_utf8 walks up to the first bad byte).
  std::uint32_t peek() const {
    if (i_ >= s_.size()) return kEnd;
    std::size_t n = utf8_length(s_, i_);
    return n == 0 ? kInvalid : decode_at(s_, i_, n);
  }
  std::uint32_t peek_ascii_at(std::size_t k) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : kEnd;
  }

  // Moves over one code point, keeping line and column. CR LF is one line end; in JSON5
  // U+2028 and U+2029 end lines too.
  void advance() {
    std::uint32_t c = peek();
    i_ += std::max<std::size_t>(utf8_length(s_, i_), 1);
    if (c == '\n' || (c == '\r' && peek() != '\n') ||
        (dialect_ == Dialect::json5 && (c == kLineSep || c == kParaSep))) {
      ++pos_.line;
      pos_.col = 1;
    } else if (c != '\r') {
      ++pos_.col;
    }
  }

  ReadError error(std::string message) const { return ReadError(std::move(message), pos_, dialect_); }
  ReadError expected_here(std::string_view what) const {
    std::uint32_t c = peek();
    return error(fmt::format("expected {}, found {}", what, c == kEnd ? "end of input" : describe_char(c)));
  }

  std::optional<ReadError> skip_space() {
    for (;;) {
      std::uint32_t c = peek();
      if (dialect_ == Dialect::json) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          advance();
          continue;
        }
        return std::nullopt;
      }
      if (is_json5_space(c)) {
        advance();
      } else if (c == '/' && peek_ascii_at(1) == '/') {
        while (peek() != kEnd && !is_json5_line_end(peek())) advance();
      } else if (c == '/' && peek_ascii_at(1) == '*') {
        advance();
        advance();
        for (;;) {
          if (peek() == kEnd) return error("unterminated block comment");
          if (peek() == '*' && peek_ascii_at(1) == '/') {
            advance();
            advance();
            break;
          }
          advance();
        }
      } else if (c == '/') {
        advance();
        return expected_here("`/` or `*` to start a comment");
      } else {
        return std::nullopt;
      }
    }
  }

  bool take_word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    for (std::size_t k = 0; k < word.size(); ++k) advance();
    return true;
  }

  std::optional<ReadError> value(J5Value& out, int depth) {
    out.pos = pos_;
    std::uint32_t c = peek();
    bool json5 = dialect_ == Dialect::json5;
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return error(std::string(kNestingTooDeep));
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"' || (json5 && c == '\'')) {
      out.kind = J5Kind::string;
      return string(out.text);
    }
    if (c == '-' || is_digit(c) || (json5 && (c == '+' || c == '.' || c == 'I' || c == 'N'))) {
      out.kind = J5Kind::number;
      return number(out.text);
    }
    if (take_word("true")) {
      out.kind = J5Kind::boolean;
      out.boolean = true;
    } else if (take_word("false")) {
      out.kind = J5Kind::boolean;
    } else if (take_word("null")) {
      out.kind = J5Kind::null;
    } else {
      return expected_here("a value");
    }
    return std::nullopt;
  }

  std::optional<ReadError> number(std::string& lexeme) {
    std::size_t start = i_;
    bool json5 = dialect_ == Dialect::json5;
    if (peek() == '-' || peek() == '+') advance();
    std::uint32_t c = peek();
    if (json5 && c == 'I') {
      if (!take_word("Infinity")) return expected_here("`Infinity`");
    } else if (json5 && c == 'N') {
      if (!take_word("NaN")) return expected_here("`NaN`");
    } else if (json5 && c == '0' && (peek_ascii_at(1) == 'x' || peek_ascii_at(1) == 'X')) {
      advance();
      advance();
      if (!is_hex(peek())) return expected_here("a hexadecimal digit");
      while (is_hex(peek())) advance();
    } else {
      bool int_digits = false;
      if (c == '0') {
        advance();
        int_digits = true;
        if (is_digit(peek())) return error("leading zeros are not allowed");
      } else if (is_digit(c)) {
        while (is_digit(peek())) advance();
        int_digits = true;
      } else if (!json5 || c != '.') {
        return expected_here("a digit");
      }
      if (peek() == '.') {
        advance();
        bool frac_digits = is_digit(peek());
        while (is_digit(peek())) advance();
        if (!frac_digits && (!json5 || !int_digits)) return expected_here("a digit");
      }
      if (peek() == 'e' || peek() == 'E') {
        advance();
        if (peek() == '+' || peek() == '-') advance();
        if (!is_digit(peek())) return expected_here("a digit");
        while (is_digit(peek())) advance();
      }
    }
    // A number must not run into an identifier (JSON5) or another digit.
    if (json5 && is_ident_part(peek())) return expected_here("the end of the number");
    lexeme.assign(s_.substr(start, i_ - start));
    return std::nullopt;
  }

  // Reads four hexadecimal digits of a \u escape.
  std::optional<ReadError> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (!is_hex(peek())) return expected_here("a hexadecimal digit");
      out = out * 16 + hex_value(peek());
      advance();
    }
    return std::nullopt;
  }

  // After the "\u" of an escape: one code point, joining a surrogate pair.
  std::optional<ReadError> unicode_escape(std::uint32_t& cp, Position escape_at) {
    if (auto e = hex4(cp)) return e;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return ReadError("unpaired surrogate in \\u escape", escape_at, dialect_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\' || peek_ascii_at(1) != 'u') {
        return ReadError("unpaired surrogate in \\u escape", escape_at, dialect_);
      }
      advance();
      advance();
      std::uint32_t low = 0;
      if (auto e = hex4(low)) return e;
      if (low < 0xDC00 || low > 0xDFFF) return ReadError("unpaired surrogate in \\u escape", escape_at, dialect_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return std::nullopt;
  }

  std::optional<ReadError> string(std::string& out) {
    std::uint32_t quote = peek();
    bool json5 = dialect_ == Dialect::json5;
    advance();
    for (;;) {
      std::uint32_t c = peek();
      if (c == kEnd) return error("unterminated string");
      if (c == quote) {
        advance();
        return std::nullopt;
      }
      if (c == '\n' || c == '\r') return error("line break in string");
      if (!json5 && c < 0x20) return error("control character in string");
      if (c != '\\') {
        std::size_t n = utf8_length(s_, i_);
        out.append(s_.substr(i_, n));
        advance();
        continue;
      }
      Position escape_at = pos_;
      advance();
      std::uint32_t e = peek();
      switch (e) {
        case '"': case '\\': case '/': out.push_back(static_cast<char>(e)); advance(); continue;
        case 'b': out.push_back('\b'); advance(); continue;
        case 'f': out.push_back('\f'); advance(); continue;
        case 'n': out.push_back('\n'); advance(); continue;
        case 'r': out.push_back('\r'); advance(); continue;
        case 't': out.push_back('\t'); advance(); continue;
        case 'u': {
          advance();
          std::uint32_t cp = 0;
          if (auto err = unicode_escape(cp, escape_at)) return err;
          append_utf8(out, cp);
          continue;
        }
        default: break;
      }
      if (!json5 || e == kEnd) return expected_here("an escape character");
      if (e == 'v') {
        out.push_back('\v');
        advance();
      } else if (e == '0') {
        advance();
        if (is_digit(peek())) return error("a digit may not follow \\0");
        out.push_back('\0');
      } else if (e == 'x') {
        advance();
        std::uint32_t cp = 0;
        for (int k = 0; k < 2; ++k) {
          if (!is_hex(peek())) return expected_here("a hexadecimal digit");
          cp = cp * 16 + hex_value(peek());
          advance();
        }
        append_utf8(out, cp);
      } else if (is_digit(e)) {
        return expected_here("an escape character");
      } else if (is_json5_line_end(e)) {
        advance();  // a line continuation adds nothing (CR LF counts as one line end)
        if (e == '\r' && peek() == '\n') advance();
      } else {
        out.append(s_.substr(i_, utf8_length(s_, i_)));
        advance();
      }
    }
  }

  std::optional<ReadError> identifier(std::string& out) {
    bool first = true;
    for (;;) {
      std::uint32_t c = peek();
      if (c == '\\') {
        Position escape_at = pos_;
        advance();
        if (peek() != 'u') return expected_here("`u`");
        advance();
        std::uint32_t cp = 0;
        if (auto e = unicode_escape(cp, escape_at)) return e;
        if (first ? !is_ident_start(cp) : !is_ident_part(cp)) {
          return ReadError("invalid identifier character in escape", escape_at, dialect_);
        }
        append_utf8(out, cp);
      } else if (first ? is_ident_start(c) : is_ident_part(c)) {
        out.append(s_.substr(i_, utf8_length(s_, i_)));
        advance();
      } else if (first) {
        return expected_here("a key");
      } else {
        return std::nullopt;
      }
      first = false;
    }
  }

  std::optional<ReadError> object(J5Value& out, int depth) {
    out.kind = J5Kind::object;
    advance();
    bool json5 = dialect_ == Dialect::json5;
    if (auto e = skip_space()) return e;
    if (peek() == '}') {
      advance();
      return std::nullopt;
    }
    for (;;) {
      J5Member m;
      m.key_pos = pos_;
      std::uint32_t c = peek();
      if (c == '"' || (json5 && c == '\'')) {
        if (auto e = string(m.key)) return e;
      } else if (json5) {
        if (auto e = identifier(m.key)) return e;
      } else {
        return expected_here("a string key");
      }
      if (auto e = skip_space()) return e;
      if (peek() != ':') return expected_here("`:`");
      advance();
      if (auto e = skip_space()) return e;
      if (auto e = value(m.value, depth)) return e;
      out.members.push_back(std::move(m));
      bool closed = false;
      if (auto e = after_element('}', "`,` or `}`", closed)) return e;
      if (closed) return std::nullopt;
    }
  }

  std::optional<ReadError> array(J5Value& out, int depth) {
    out.kind = J5Kind::array;
    advance();
    if (auto e = skip_space()) return e;
    if (peek() == ']') {
      advance();
      return std::nullopt;
    }
    for (;;) {
      J5Value item;
      if (auto e = value(item, depth)) return e;
      out.items.push_back(std::move(item));
      bool closed = false;
      if (auto e = after_element(']', "`,` or `]`", closed)) return e;
      if (closed) return std::nullopt;
    }
  }

  // After an element: the closing bracket, or a comma and (JSON5 only) a closing bracket
  // right after it. Sets `closed` when the container ended.
  std::optional<ReadError> after_element(char close, std::string_view expecting, bool& closed) {
    if (auto e = skip_space()) return e;
    if (peek() != static_cast<std::uint32_t>(close)) {
      if (peek() != ',') return expected_here(expecting);
      advance();
      if (auto e = skip_space()) return e;
      if (peek() != static_cast<std::uint32_t>(close)) return std::nullopt;
      if (dialect_ == Dialect::json) return error("trailing comma");
    }
    advance();
    closed = true;
    return std::nullopt;
  }

  std::string_view s_;
  Dialect dialect_;
  std::size_t i_ = 0;
  Position pos_;
};

}  // namespace

std::expected<J5Value, ReadError> parse(std::string_view text, Dialect dialect) {
  return Parser(text, dialect).run();
}

}  // namespace qurel::config
