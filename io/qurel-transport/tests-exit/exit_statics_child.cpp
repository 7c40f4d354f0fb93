// A program for the exit test: a task on a runtime pool reads what the transport's threads
// read (the pipeline clock, the cached interface list, a log call site), each made for the
// first time on that thread after the pools started, and goes on reading while main returns,
// as a connection still under way does when a process exits right after closing its session.
// Under the sanitizers, a static destroyed under the task is reported at exit. Exits 0 when
// all went well.
#include <qurel/links/net.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/common/pipeline/clock.hpp>

#include <atomic>
#include <thread>

namespace {

using namespace qurel;

// Set once the task read everything once. A global: the task outlives main's frame.
std::atomic<bool> g_read_once{false};

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<void> read_until_the_pools_are_shut_down() {
  while (!runtime::pools_shut_down()) {
    const std::shared_ptr<const transport::PipelineClock> clock = transport::steady_pipeline_clock();
    (void)clock->now();
    const QResult<links::net::InterfaceList>& interfaces = links::net::cached_interfaces();
    if (interfaces) (void)interfaces->size();
    QLOG(trace, "qurel::transport::exit", "read once more");
    g_read_once.store(true);
  }
  co_return;
}

}  // namespace

int main() {
  // The pools and their exit hook exist before any of those statics.
  runtime::block_in_place(runtime::QRuntime::Acc, nothing());
  (void)runtime::spawn(runtime::QRuntime::Net, read_until_the_pools_are_shut_down());
  while (!g_read_once.load()) std::this_thread::yield();
  return 0;
}
