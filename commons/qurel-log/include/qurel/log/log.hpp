// The logging facade: one logger per module path ("qurel::net::routing"), levels
// trace..error, filtered by SPDLOG_LEVEL ("info,qurel::net=debug"). A level set on a
// target also covers the targets below it ("qurel::net" covers "qurel::net::routing").
// Thread safety: every function here may be called from any thread.
// Never pass a secret (key, token, password) to a log call.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog {
class logger;
}

namespace qurel::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 6 };

// The logger of `target`, created on first use with the level the current filter gives it.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// Re-reads the filter from `spec` (SPDLOG_LEVEL syntax) and applies it to every logger,
// present and future. Without a call, the first logger reads SPDLOG_LEVEL once.
void set_filter(std::string_view spec);

// Re-reads SPDLOG_LEVEL (unset means "info").
void reload_filter_from_env();

// True when a line of `level` on `target` would be written.
bool enabled(std::string_view target, Level level);

// Writes one line; the text gets the prefix of the spans open on this thread.
void write(spdlog::logger& logger, Level level, std::string_view text);

// Flushes every logger (before an abort, for instance).
void flush_all();

// A call site's cached handle on its target's logger. Used by QLOG; `target` must be a
// string with static storage duration. Trivially destructible: a call site's static is first
// reached on any thread at any time, and the runtime's threads may still log while the exit
// destroys statics; the logger itself is kept by the registry, which is never destroyed.
class Target {
 public:
  explicit Target(std::string_view target) : logger_(logger_for(target).get()) {}
  bool enabled(Level level) const;
  void write(Level level, std::string_view text) const { log::write(*logger_, level, text); }

 private:
  spdlog::logger* logger_;
};

}  // namespace qurel::log

// QLOG(info, "qurel::net::routing", "face {} closed", id): formats only when enabled.
#define QLOG(level, target, ...)                                                  \
  do {                                                                            \
    static const ::qurel::log::Target qlog_target_{target};                       \
    if (qlog_target_.enabled(::qurel::log::Level::level)) {                       \
      qlog_target_.write(::qurel::log::Level::level, ::fmt::format(__VA_ARGS__)); \
    }                                                                             \
  } while (false)
