// What the orchestrator's tests share: TCP sockets on 127.0.0.1 that the test holds itself
// (a port kept busy, an acceptor that counts and never answers), the log lines of a level,
// and a close that must end within a bound.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

namespace qurel::net::runtime::test {

// A TCP port on 127.0.0.1 that the test listens on: nobody else can listen there until
// release(). Connections are accepted and counted; they are held open without a byte sent,
// so an opening handshake toward it waits until its own timeout.
class TestAcceptor {
 public:
  TestAcceptor() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestAcceptor() {
    release();
    io_.stop();
    thread_.join();
  }
  TestAcceptor(const TestAcceptor&) = delete;
  TestAcceptor& operator=(const TestAcceptor&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint(std::string_view config = {}) const {
    return fmt::format("tcp/127.0.0.1:{}{}{}", port_, config.empty() ? "" : "#", config);
  }
  int accepted() const { return accepted_.load(); }
  // Frees the port (the held connections close too).
  void release() {
    std::promise<void> done;
    asio::post(io_, [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : held_) s->close(ec);
      held_.clear();
      done.set_value();
    });
    if (!io_.stopped()) done.get_future().wait();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      held_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

inline protocol::EndPoint endpoint(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

// The lines of `log` that contain `needle`.
inline std::size_t count_lines(const log::CaptureSink& log, std::string_view needle) {
  std::size_t n = 0;
  for (const log::CapturedLine& line : log.lines()) n += line.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Debug lines reach the capture sinks while it lives.
class DebugLogs {
 public:
  DebugLogs() { log::set_filter("debug"); }
  ~DebugLogs() { log::reload_filter_from_env(); }
  DebugLogs(const DebugLogs&) = delete;
  DebugLogs& operator=(const DebugLogs&) = delete;
};

// Closes `rt`; false when that takes longer than `bound` (the close then goes on in the
// background and the test fails).
inline bool closes_within(const Runtime& rt, std::chrono::seconds bound = std::chrono::seconds(10)) {
  auto closing = std::make_shared<std::promise<void>>();
  std::future<void> closed = closing->get_future();
  // The thread lets its handle go before it reports: the runtime must never be freed on a
  // thread that outlives the test.
  std::thread([held = std::optional<Runtime>(rt), closing]() mutable {
    block_on_net(close_inner(*held));
    held.reset();
    closing->set_value();
  }).detach();
  return closed.wait_for(bound) == std::future_status::ready;
}

}  // namespace qurel::net::runtime::test
