#include <qurel/runtime/runtime.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using qurel::runtime::QRuntime;
using qurel::task::CancellationToken;

TEST(CancellationToken, CancellingAChildLeavesItsParentAndSiblingsUntouched) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto sibling = parent.child_token();
  auto grandchild = child.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
}

TEST(CancellationToken, CancellingTheParentReachesEveryDescendantAndLaterChildren) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto copy = parent;
  copy.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, DroppingATokenCancelsNothing) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child_token();
  std::optional<CancellationToken> dropped_child(parent->child_token());
  dropped_child.reset();
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();  // a child whose parent is gone still works
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, AwaitingCancellationCompletesWhenAnotherThreadCancels) {
  CancellationToken token;
  auto child = token.child_token();
  std::thread canceller([token] { token.cancel(); });
  qurel::runtime::block_in_place(QRuntime::Net, child.cancelled());
  canceller.join();
  EXPECT_TRUE(child.is_cancelled());
}

}  // namespace
