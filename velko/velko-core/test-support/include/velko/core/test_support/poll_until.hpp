// poll_until(condition, patience): the tests' wait for an event that has no notification of its
// own (a counter another thread moves, a request a mock records): polls `condition` until it
// holds or `patience` passed. True when it held. Never a fixed sleep: it returns as soon as the
// condition holds, so a loaded machine only makes it slower.
// Thread safety: as `condition`'s.
#pragma once

#include <chrono>
#include <thread>

namespace velko::core::test_support {

template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velko::core::test_support
