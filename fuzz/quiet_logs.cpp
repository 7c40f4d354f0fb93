// Linked into every libFuzzer program: a fuzz run writes no log line per input. Decoders and
// the code behind them log what bad input they meet, which is every input here (the link-state
// target wrote about ten error lines each, gigabytes in minutes). SPDLOG_LEVEL, when set, still
// decides: to watch a finding being replayed.
#include <qurel/log/log.hpp>

#include <cstdlib>

namespace {

const bool quiet = [] {
  if (std::getenv("SPDLOG_LEVEL") == nullptr) qurel::log::set_filter("off");
  return true;
}();

}  // namespace
