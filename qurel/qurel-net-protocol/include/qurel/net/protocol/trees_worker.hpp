// TreesComputationWorker: the background task of a router strategy that recomputes its
// routing trees, at most once per TREES_COMPUTATION_DELAY_MS. request() offers a handle on the
// routing tables without waiting; the worker sleeps the delay, takes one request, locks the
// tables for writing (never the control mutex), runs the computation it was given, delivers
// what the computation put in its sink once the lock is released (a neighbour whose queue is
// full makes a push wait, and the node's routing must not wait with it) and loops.
// Requests made while one waits merge into it (the channel holds one). The channel carries weak
// handles, so a pending request keeps no tables alive.
// Destruction cancels the task and returns at once, so the worker may be destroyed from inside
// its own computation (the last tables handle may go there). Nothing may destroy it while
// holding the tables' write lock the worker may be waiting for.
// Includes Asio's task machinery: strategies hold it through a forward-declared pointer.
// Thread safety: request() may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/net/routing/tables.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace qurel::net_protocol {

inline constexpr std::uint64_t TREES_COMPUTATION_DELAY_MS = 100;

class TreesComputationWorker {
 public:
  // Runs on a "net" pool thread with the tables' write lock held; what it puts in the sink is
  // delivered after the lock is released.
  using Compute = std::function<void(net::routing::Tables&, net::routing::DeclarationSink&)>;

  enum class Offer { Queued, Full, Closed };

  explicit TreesComputationWorker(Compute compute);
  ~TreesComputationWorker();
  TreesComputationWorker(const TreesComputationWorker&) = delete;
  TreesComputationWorker& operator=(const TreesComputationWorker&) = delete;

  // Queues a computation over `tables`. Full: one is already waiting, this one merges into it;
  // Closed: the worker is stopping.
  Offer request(std::weak_ptr<net::routing::TablesLock> tables);

 private:
  struct State;
  // The task's loop; it shares the state with this object.
  static asio::awaitable<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  struct Task;
  std::unique_ptr<Task> task_;
};

}  // namespace qurel::net_protocol
