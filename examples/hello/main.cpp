// The demo: shows what the native core can do so far. It grows into the local
// robot-to-operator demo as the stack comes together.
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/runtime.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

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

// The configuration the demo uses when no file is given: a peer listening on loopback
// endpoints only. "@SOCKET@" becomes a socket path in a fresh temporary directory.
constexpr std::string_view kDemoConfig = R"({
  // a peer, so the "peer" entry of a mode-dependent value applies
  mode: "peer",
  listen: {
    endpoints: { peer: ["tcp/127.0.0.1:0", "udp/127.0.0.1:0", "ws/127.0.0.1:0", "unixsock-stream/@SOCKET@"] },
  },
})";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

qurel::QResult<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(QERR("cannot open the configuration file {}", path));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Listens on `endpoint`, connects to the locator the listener reports, sends a greeting
// from the connecting end and reads it on the accepted end.
qurel::asio::awaitable<qurel::QResult<std::string>> round_trip(qurel::protocol::EndPoint endpoint) {
  namespace links = qurel::links;
  auto [sender, receiver] = links::make_new_link_channel();
  auto manager = links::LinkManagerBuilderUnicast::make(sender, endpoint);
  if (!manager) {
    co_return std::unexpected(manager.error());
  }
  auto locator = co_await (*manager)->new_listener(endpoint);
  if (!locator) {
    co_return std::unexpected(locator.error());
  }
  auto outgoing = co_await (*manager)->new_link(locator->to_endpoint());
  if (!outgoing) {
    co_return std::unexpected(outgoing.error());
  }
  const std::string greeting = "hello from velko";
  auto bytes = std::as_bytes(std::span(greeting));
  std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto sent = co_await (*outgoing)->write_all(out, 0); !sent) {
    co_return std::unexpected(sent.error());
  }
  // Datagram listeners hand over a link only once its first datagram has arrived.
  auto accepted = co_await receiver.recv();
  if (!accepted) {
    co_return std::unexpected(QERR("the listener on {} handed over no link", locator->as_str()));
  }
  std::string got(greeting.size(), '\0');
  std::span<std::uint8_t> in(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
  if (auto read = co_await (*accepted)->read_exact(in, 0); !read) {
    co_return std::unexpected(read.error());
  }
  std::string line = fmt::format("{}  sent \"{}\", the accepted end {} read \"{}\"", outgoing->to_string(),
                                 greeting, accepted->to_string(), got);
  (void)co_await (*outgoing)->close();
  (void)co_await (*accepted)->close();
  (void)co_await (*manager)->del_listener(locator->to_endpoint());
  co_return line;
}

}  // namespace

int main(int argc, char** argv) {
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

  std::printf("\n4. A configuration tree is read from JSON5 (%s):\n",
              argc > 1 ? argv[1] : "the built-in text; pass a file to read another");
  std::string dir_template = (std::filesystem::temp_directory_path() / "velko-demo-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::printf("   cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path temp_dir = dir_template;
  std::string text;
  if (argc > 1) {
    auto file = read_file(argv[1]);
    if (!file) {
      std::printf("   %s\n", file.error().message().c_str());
      return 1;
    }
    text = std::move(*file);
  } else {
    text = replace_all(std::string(kDemoConfig), "@SOCKET@", (temp_dir / "velko-demo.sock").string());
  }
  auto config = qurel::config::Config::from_json5(text);
  if (!config) {
    std::printf("   %s\n", config.error().to_string().c_str());
    return 1;
  }
  auto expanded = config->expanded();
  std::printf("   mode %s, node id %s\n", fmt::format("{}", expanded.mode()).c_str(),
              fmt::format("{}", expanded.id()).c_str());
  std::printf("   listen/endpoints = %s\n", config->get_json("listen/endpoints").value_or("?").c_str());
  auto broken = qurel::config::Config::from_json5("{ mode: \"peer\",\n  transport: { unicast: { lowlatency: 3 } } }");
  std::printf("   a broken text is refused with its place: %s\n",
              broken ? "(accepted?)" : broken.error().message().c_str());

  std::printf("\n5. Links carry bytes (each listen endpoint of the tree, on this machine only):\n");
  auto endpoints = qurel::config::for_mode(expanded->listen.endpoints, expanded.mode());
  int failures = 0;
  for (const auto& endpoint : endpoints.value_or(qurel::config::EndPoints{})) {
    auto line = qurel::runtime::block_in_place(qurel::runtime::QRuntime::App, round_trip(endpoint));
    if (line) {
      std::printf("   %s\n", line->c_str());
    } else {
      ++failures;
      std::printf("   %s: %s\n", endpoint.to_redacted_string().c_str(), line.error().to_string().c_str());
    }
  }
  qurel::log::flush_all();
  std::error_code ignored;
  std::filesystem::remove_all(temp_dir, ignored);
  if (failures > 0) {
    return 1;
  }
  std::printf("\ndone.\n");
  return 0;
}
