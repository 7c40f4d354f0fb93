// The demo: shows what the native core can do so far. It grows into the local
// robot-to-operator demo as the stack comes together.
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/result/result.hpp>

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

qurel::QResult<int> parse_port(int candidate) {
  if (candidate <= 0 || candidate > 65535) {
    return std::unexpected(QERR("port {} is out of range", candidate));
  }
  return candidate;
}

qurel::QResult<int> configured_port(int candidate) {
  int port = QTRY(parse_port(candidate));
  return port;
}

qurel::asio::awaitable<void> tick(int count) {
  auto executor = co_await qurel::asio::this_coro::executor;
  qurel::asio::steady_timer timer(executor);
  for (int i = 1; i <= count; ++i) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(qurel::asio::use_awaitable);
    QLOG(info, "velko::demo", "tick {} of {}", i, count);
  }
}

}  // namespace

int main() {
  // Keep our printed lines in order with the log lines on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("velko native core demo\n\n");

  std::printf("1. Errors carry their message, source location and cause:\n");
  auto bad = configured_port(70000);
  auto wrapped = QERR("cannot listen").with_cause(bad.error());
  std::printf("   %s\n\n", wrapped.to_string().c_str());

  std::printf("2. Logging per module, filtered by SPDLOG_LEVEL (try SPDLOG_LEVEL=debug):\n");
  {
    qurel::log::Span span("demo", {{"step", "2"}});
    QLOG(info, "velko::demo", "an info line inside a span");
    QLOG(debug, "velko::demo", "a debug line, shown only when enabled");
  }
  qurel::log::flush_all();

  std::printf("\n3. Asynchronous work runs as coroutines on Asio:\n");
  qurel::asio::io_context io;
  std::exception_ptr failure;
  qurel::asio::co_spawn(io, tick(3), [&](std::exception_ptr e) { failure = e; });
  io.run();
  qurel::log::flush_all();
  if (failure) {
    std::printf("   the coroutine failed\n");
    return 1;
  }
  std::printf("\ndone.\n");
  return 0;
}
