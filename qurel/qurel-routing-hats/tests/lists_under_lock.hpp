// Counts the link-state lists a node pushes toward scripted faces, and those pushed while the
// node's tables lock was held: a neighbour whose queue is full makes a push wait, and the whole
// node's routing must not wait with it.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

namespace qurel::net::routing::hat::testing_support {

class ListsUnderLock {
 public:
  explicit ListsUnderLock(net::testing::TestNode& node) : node_(node) {}

  // The delivery hook of a scripted face.
  bool operator()(message::NetworkMessage& msg) {
    if (!std::holds_alternative<message::Oam>(msg.body)) return true;
    ++lists_;
    // Another thread tries the lock (the pushing thread may not take it twice, even to try)
    // until it gets it: a push made under the lock holds it for as long as this hook waits, while
    // another holder (a router's tree computation) lets it go. Only the failing case meets the
    // bound.
    const bool free = std::async(std::launch::async, [&] {
                        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (!node_.tables()->tables.try_read()) {
                          if (std::chrono::steady_clock::now() > give_up) return false;
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        return true;
                      }).get();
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
