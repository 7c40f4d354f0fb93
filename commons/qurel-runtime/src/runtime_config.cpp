#include <qurel/runtime/runtime_config.hpp>

#include <qurel/log/log.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace qurel::runtime {

namespace {

constexpr std::size_t kMaxThreads = 1024;

// A recursive-descent reader of the small object notation of QUREL_RUNTIME.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  QResult<RuntimeConfig> read() {
    RuntimeConfig config = RuntimeConfig::defaults();
    bool seen_pool[kAllPools.size()] = {};
    auto parsed = read_object([&](std::string_view key, std::size_t at) -> QResult<void> {
      auto pool = pool_named(key);
      if (!pool) {
        return std::unexpected(QERR("unknown pool `{}` at offset {}", key, at));
      }
      auto index = static_cast<std::size_t>(*pool);
      if (seen_pool[index]) {
        return std::unexpected(QERR("pool `{}` given twice at offset {}", key, at));
      }
      seen_pool[index] = true;
      return read_pool(config[*pool]);
    });
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    skip_space();
    if (pos_ != text_.size()) {
      return std::unexpected(QERR("unexpected `{}` at offset {} after the value", text_[pos_], pos_));
    }
    return config;
  }

 private:
  static std::optional<QRuntime> pool_named(std::string_view key) {
    for (auto pool : kAllPools) {
      if (name(pool) == key) {
        return pool;
      }
    }
    return std::nullopt;
  }

  QResult<void> read_pool(PoolConfig& pool) {
    bool seen_threads = false;
    bool seen_blocking = false;
    return read_object([&](std::string_view key, std::size_t at) -> QResult<void> {
      std::size_t* field = nullptr;
      bool* seen = nullptr;
      if (key == "threads") {
        field = &pool.threads;
        seen = &seen_threads;
      } else if (key == "blocking_threads") {
        field = &pool.blocking_threads;
        seen = &seen_blocking;
      } else {
        return std::unexpected(QERR("unknown field `{}` at offset {}", key, at));
      }
      if (*seen) {
        return std::unexpected(QERR("field `{}` given twice at offset {}", key, at));
      }
      *seen = true;
      auto count = read_count();
      if (!count) {
        return std::unexpected(count.error());
      }
      *field = *count;
      return {};
    });
  }

  // "(" or "{", members "key: value" separated by ",", an optional trailing ",", then the
  // matching ")" or "}". `member` reads the value after the colon.
  template <class Member>
  QResult<void> read_object(Member&& member) {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '(' && text_[pos_] != '{')) {
      return std::unexpected(error_here("`(` or `{`"));
    }
    const char close = text_[pos_] == '(' ? ')' : '}';
    ++pos_;
    for (;;) {
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return {};
      }
      const std::size_t at = pos_;
      auto key = read_key();
      if (!key) {
        return std::unexpected(key.error());
      }
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return std::unexpected(error_here("`:`"));
      }
      ++pos_;
      auto value = member(*key, at);
      if (!value) {
        return value;
      }
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
      } else if (pos_ >= text_.size() || text_[pos_] != close) {
        return std::unexpected(error_here(fmt::format("`,` or `{}`", close)));
      }
    }
  }

  QResult<std::string_view> read_key() {
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t start = ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        ++pos_;
      }
      if (pos_ >= text_.size()) {
        return std::unexpected(QERR("unterminated key at offset {}", start - 1));
      }
      return text_.substr(start, pos_++ - start);
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
      ++pos_;
    }
    if (pos_ == start) {
      return std::unexpected(error_here("a key"));
    }
    return text_.substr(start, pos_ - start);
  }

  QResult<std::size_t> read_count() {
    skip_space();
    const std::size_t start = pos_;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value);
    if (ec == std::errc::invalid_argument) {
      return std::unexpected(error_here("a count"));
    }
    pos_ = static_cast<std::size_t>(end - text_.data());
    if (ec == std::errc::result_out_of_range || value == 0 || value > kMaxThreads) {
      return std::unexpected(QERR("count `{}` at offset {} is outside 1..{}", text_.substr(start, pos_ - start), start,
                                  kMaxThreads));
    }
    return value;
  }

  QError error_here(std::string_view expected) const {
    if (pos_ >= text_.size()) {
      return QERR("expected {} at the end", expected);
    }
    return QERR("expected {} at offset {}, found `{}`", expected, pos_, text_[pos_]);
  }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

RuntimeConfig RuntimeConfig::defaults() {
  RuntimeConfig config{};
  config[QRuntime::App] = {.threads = 2, .blocking_threads = 50};
  config[QRuntime::Acc] = {.threads = 2, .blocking_threads = 50};
  config[QRuntime::Tx] = {.threads = 1, .blocking_threads = 50};
  config[QRuntime::Rx] = {.threads = 2, .blocking_threads = 50};
  config[QRuntime::Net] = {.threads = 2, .blocking_threads = 50};
  return config;
}

QResult<RuntimeConfig> parse_runtime_config(std::string_view text) { return Reader(text).read(); }

RuntimeConfig runtime_config_from(std::optional<std::string_view> value) {
  if (!value) {
    return RuntimeConfig::defaults();
  }
  auto parsed = parse_runtime_config(*value);
  if (!parsed) {
    QLOG(error, "qurel::runtime", "Invalid QUREL_RUNTIME `{}`: {}; using the default pool sizes", *value,
         parsed.error().message());
    return RuntimeConfig::defaults();
  }
  return *parsed;
}

RuntimeConfig runtime_config_from_environment() {
  const char* value = std::getenv("QUREL_RUNTIME");
  return runtime_config_from(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace qurel::runtime
