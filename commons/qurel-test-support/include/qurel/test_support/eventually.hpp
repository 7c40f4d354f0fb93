// eventually: the wait of tests and benchmarks for what another thread or process makes true.
// It polls a condition until it holds, sleeping between looks so that the thread it waits
// for gets the core on a busy machine; `patience` only bounds a failure, it is never the
// time a passing test waits.
// Thread safety: the condition runs on the calling thread only.
#pragma once

#include <chrono>
#include <thread>

namespace qurel::test_support {

// Polls `done` every 5 ms until it gives true (true), or until `patience` passed (false).
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qurel::test_support
