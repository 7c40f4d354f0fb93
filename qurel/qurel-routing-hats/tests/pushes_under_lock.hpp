// Counts the messages of one kind (link-state lists by default) a node pushes toward scripted
// faces, and those pushed while the node's tables lock was held: a neighbour whose queue is full
// makes a push wait, and the whole node's routing must not wait with it.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::net::routing::hat::testing_support {

class PushesUnderLock {
 public:
  using Kind = std::function<bool(const message::NetworkMessage&)>;
  static bool is_list(const message::NetworkMessage& msg) { return std::holds_alternative<message::Oam>(msg.body); }

  explicit PushesUnderLock(net::testing::TestNode& node, Kind counted = is_list)
      : tables_(node.tables()), counted_(std::move(counted)) {}

  // The delivery hook of a scripted face. A push is counted once its check is done, so that a
  // test that waits for a count (a push from another thread) reads a finished verdict.
  bool operator()(message::NetworkMessage& msg) {
    if (!counted_(msg)) return true;
    // Another thread tries the lock (the pushing thread may not take it twice, even to try)
    // until it gets it: a push made under the lock holds it for as long as this hook waits, while
    // another holder (a router's tree computation) lets it go. Only the failing case meets the
    // bound.
    const bool free = std::async(std::launch::async, [&] {
                        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (!tables_->tables.try_read()) {
                          if (std::chrono::steady_clock::now() > give_up) return false;
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        return true;
                      }).get();
    if (!free) ++under_lock_;
    ++pushes_;
    return true;
  }

  int pushes() const { return pushes_; }
  int under_lock() const { return under_lock_; }

 private:
  std::shared_ptr<TablesLock> tables_;
  Kind counted_;
  std::atomic<int> pushes_{0};
  std::atomic<int> under_lock_{0};
};

// Declarations sent toward one face, in sending order: expects every key id a declaration names
// to have been declared (DeclareKeyExpr) before it, and returns how many named one. Deferred
// pushes must keep that order.
inline int expect_ids_declared_before_use(const std::vector<message::Declare>& sent) {
  std::set<message::ExprId> ids;
  int named = 0;
  for (const message::Declare& decl : sent) {
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, message::DeclareKeyExpr>) {
            ids.insert(body.id);
          } else if constexpr (requires { body.wire_expr.scope(); }) {
            if (body.wire_expr.scope() == 0) return;
            ++named;
            EXPECT_TRUE(ids.contains(body.wire_expr.scope())) << "id " << body.wire_expr.scope() << " named first";
          }
        },
        decl.body);
  }
  return named;
}

}  // namespace qurel::net::routing::hat::testing_support
