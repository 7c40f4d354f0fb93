// Counts the link-state lists a node pushes toward scripted faces, and those pushed while the
// node's tables lock was held: a neighbour whose queue is full makes a push wait, and the whole
// node's routing must not wait with it.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <atomic>
#include <future>
#include <variant>

namespace qurel::net::routing::hat::testing_support {

class ListsUnderLock {
 public:
  explicit ListsUnderLock(net::testing::TestNode& node) : node_(node) {}

  // The delivery hook of a scripted face.
  bool operator()(message::NetworkMessage& msg) {
    if (!std::holds_alternative<message::Oam>(msg.body)) return true;
    ++lists_;
    // Nothing else takes the lock meanwhile: a try refused to another thread names a push made
    // under it (the pushing thread may not take the lock twice, even to try).
    const bool free =
        std::async(std::launch::async, [&] { return node_.tables()->tables.try_read().has_value(); }).get();
    if (!free) ++under_lock_;
    return true;
  }

  int lists() const { return lists_; }
  int under_lock() const { return under_lock_; }

 private:
  net::testing::TestNode& node_;
  std::atomic<int> lists_{0};
  std::atomic<int> under_lock_{0};
};

}  // namespace qurel::net::routing::hat::testing_support
