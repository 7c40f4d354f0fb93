#include <qurel/asio/asio.hpp>
#include <qurel/net/protocol/trees_worker.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/terminatable_task.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace qurel::net_protocol {

struct TreesComputationWorker::State {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::weak_ptr<net::routing::TablesLock>)>;

  explicit State(Compute c) : channel(runtime::executor(runtime::QRuntime::Net), 1), compute(std::move(c)) {}

  Channel channel;
  const Compute compute;
  // Set when the worker goes; checked under the write lock before computing.
  std::atomic<bool> cancelled{false};
};

struct TreesComputationWorker::Task {
  task::TerminatableTask task;
};

asio::awaitable<void> TreesComputationWorker::run(std::shared_ptr<State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::milliseconds(TREES_COMPUTATION_DELAY_MS));
    co_await timer.async_wait(asio::use_awaitable);
    auto [ec, weak] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    std::shared_ptr<net::routing::TablesLock> tables = weak.lock();
    if (!tables) continue;
    net::routing::DeclarationSink sink;
    {
      auto guard = tables->tables.write(net::routing::kTablesLockPoisoned);
      if (state->cancelled) co_return;
      state->compute(*guard, sink);
    }
    sink.deliver();
    // The last handle of the tables may go here, and the worker with them.
    tables.reset();
  }
}

TreesComputationWorker::TreesComputationWorker(Compute compute)
    : state_(std::make_shared<State>(std::move(compute))),
      task_(std::make_unique<Task>(Task{task::TerminatableTask::spawn_abortable(runtime::QRuntime::Net, run(state_),
                                                                                std::chrono::milliseconds(0))})) {}

TreesComputationWorker::~TreesComputationWorker() {
  state_->cancelled = true;
  state_->channel.close();
  // A drop bound of 0: cancel and return, never wait for the task (it may be the caller).
}

TreesComputationWorker::Offer TreesComputationWorker::request(std::weak_ptr<net::routing::TablesLock> tables) {
  if (state_->channel.try_send(boost::system::error_code{}, std::move(tables))) return Offer::Queued;
  return state_->channel.is_open() ? Offer::Full : Offer::Closed;
}

}  // namespace qurel::net_protocol
