// A program for the exit test: a task on a runtime pool reads configuration text, changes it
// by path, looks a value up and writes the tree out (every record descriptor is reached),
// each descriptor made for the first time on that thread after the pools started, and goes
// on while main returns, as a node's thread still reading its configuration does when a
// process exits right after closing its session. Under the sanitizers, a descriptor
// destroyed under the task is reported at exit. Exits 0 when all went well.
#include <qurel/config/config.hpp>
#include <qurel/runtime/runtime.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace qurel;

// Set once the task went through the configuration once. A global: the task outlives
// main's frame.
std::atomic<bool> g_read_once{false};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

constexpr std::string_view kText = R"({
  mode: "peer",
  listen: { endpoints: ["tcp/127.0.0.1:0"] },
  scouting: { multicast: { enabled: false } },
  transport: { link: { tx: { batch_size: 8192 } } },
  access_control: { enabled: true, default_permission: "deny" },
})";

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<void> read_until_the_pools_are_shut_down() {
  while (!runtime::pools_shut_down()) {
    auto config = config::Config::from_json5(kText);
    if (!config) fail("the configuration text was refused");
    if (!config->insert_json5("transport/link/tx/batch_size", "4096")) fail("the insertion was refused");
    if (config->get_json("transport/link/tx/batch_size").value_or("") != "4096") fail("the lookup missed");
    if (config->to_json_text().find("\"batch_size\":4096") == std::string::npos) fail("the text misses the value");
    g_read_once.store(true);
  }
  co_return;
}

}  // namespace

int main() {
  // The pools and their exit hook exist before any descriptor.
  runtime::block_in_place(runtime::QRuntime::Acc, nothing());
  (void)runtime::spawn(runtime::QRuntime::Net, read_until_the_pools_are_shut_down());
  while (!g_read_once.load()) std::this_thread::yield();
  return 0;
}
