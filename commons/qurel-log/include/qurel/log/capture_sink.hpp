// Captures the log lines written while it lives, for tests that assert on logging.
// Only lines that pass their target's level filter arrive. Thread safety: lines may
// arrive from any thread; lines() returns a copy taken under the sink's lock.
#pragma once

#include <qurel/log/log.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qurel::log {

struct CapturedLine {
  std::string target;
  Level level;
  std::string text;
};

class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedLine> lines() const;
  // True when a captured line's text contains `needle`.
  bool contains(std::string_view needle) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qurel::log
