#include <qurel/net/protocol/trees_worker.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using qurel::net_protocol::TreesComputationWorker;
using Offer = TreesComputationWorker::Offer;
using Clock = std::chrono::steady_clock;

// Counts computations and when they ran; waits for the n-th.
class Computations {
 public:
  void record() {
    std::lock_guard lock(mutex_);
    at_.push_back(Clock::now());
    changed_.notify_all();
  }
  std::vector<Clock::time_point> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return at_.size() >= n; });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> at_;
};

class TreesWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = qurel::net::testing::TestNode::create("{mode: 'router'}");
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
  }
  std::weak_ptr<qurel::net::routing::TablesLock> tables() { return node_->tables(); }

  std::unique_ptr<qurel::net::testing::TestNode> node_;
};

TEST_F(TreesWorker, MergesRequestsAndSpacesComputations) {
  Computations done;
  TreesComputationWorker worker([&](qurel::net::routing::Tables&, qurel::net::routing::DeclarationSink&) { done.record(); });
  EXPECT_EQ(worker.request(tables()), Offer::Queued);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(worker.request(tables()), Offer::Full);
  const auto first = done.wait_for(1);
  // The merged requests made one computation: the next request makes the second.
  EXPECT_EQ(worker.request(tables()), Offer::Queued);
  const auto second = done.wait_for(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_GE(second[1] - second[0], std::chrono::milliseconds(qurel::net_protocol::TREES_COMPUTATION_DELAY_MS));
}

TEST_F(TreesWorker, DestroyedFromItsOwnComputationReturnsAtOnce) {
  Computations done;
  std::unique_ptr<TreesComputationWorker> worker;
  Clock::duration took{};
  worker = std::make_unique<TreesComputationWorker>([&](qurel::net::routing::Tables&,
                                                      qurel::net::routing::DeclarationSink&) {
    const auto start = Clock::now();
    worker.reset();
    took = Clock::now() - start;
    done.record();
  });
  EXPECT_EQ(worker->request(tables()), Offer::Queued);
  done.wait_for(1);
  EXPECT_EQ(worker, nullptr);
  // Far below the 10 s a waiting destructor would have stalled for.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// What a computation puts in its sink is pushed once the write lock is released: a neighbour
// whose queue is full must not hold the node's routing.
TEST_F(TreesWorker, DeliversTheComputationsSinkAfterReleasingTheLock) {
  Computations done;
  std::shared_ptr<qurel::net::routing::TablesLock> lock = node_->tables();
  std::atomic<int> pushed_free{-1};
  TreesComputationWorker worker([&](qurel::net::routing::Tables&, qurel::net::routing::DeclarationSink& sink) {
    sink.defer([&] {
      pushed_free = lock->tables.try_read().has_value() ? 1 : 0;
      done.record();
    });
  });
  EXPECT_EQ(worker.request(tables()), Offer::Queued);
  done.wait_for(1);
  EXPECT_EQ(pushed_free.load(), 1);
}

// Destroyed with a request waiting: nothing leaks (the sanitizer's leak check at exit).
TEST_F(TreesWorker, DestroyedWithARequestQueued) {
  auto worker = std::make_unique<TreesComputationWorker>(
      [](qurel::net::routing::Tables&, qurel::net::routing::DeclarationSink&) {});
  EXPECT_EQ(worker->request(tables()), Offer::Queued);
  worker.reset();
}

}  // namespace
