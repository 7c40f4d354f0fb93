// bounded(f): runs `f` on a thread of its own and fails the test, ending the program, when it
// has not finished within the limit: a deadlock of the session's locks would otherwise hang
// the whole test program instead of failing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace qurel::test {

template <class F>
void bounded(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::packaged_task<void()> task(std::move(f));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s (deadlock?)";
    runner.detach();
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

}  // namespace qurel::test
