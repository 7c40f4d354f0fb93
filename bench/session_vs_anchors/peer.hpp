// What every peer program of the session-versus-anchors comparison shares, so that the session
// and each anchor run the same loops and report the same way:
//  - the arguments: "<role> key=value ...";
//  - the lines to the driver on stdout, one whole line per write: "ready <address>",
//    "sent <n>", "received <n> <seconds>", "latency <p50_us> <p99_us> <trips>",
//    "error <text>";
//  - throughput: the sender sends for a time, the last message marked by its first payload
//    byte (kLast, the others kData); the receiver counts every message and times the run from
//    the first arrival to the marked one;
//  - round trips: a ping loop that takes the time of each trip, driven by the reply (from the
//    callback that delivers it, or from a blocking receive), warm-up trips first.
// Every wait is bounded; a program ends when its stdin ends (the driver's "finish") or says
// "exit", and dies with the driver.
// Thread safety: a Meter and a PingLoop take their events from any one thread at a time and
// are read by the main thread after its wait.
#pragma once

#include "../support/completions.hpp"

#include <qurel/test_support/child_side.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qurel::bench::peer {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kData = 'D';
constexpr std::uint8_t kLast = 'E';
// How long any one wait of a peer may last.
constexpr std::chrono::seconds kBound{30};

// One line to stdout from any thread.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  test_support::say(fmt::format(format, std::forward<Args>(args)...));
}

// "key=value" arguments after the role.
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      const auto eq = arg.find('=');
      if (eq == std::string_view::npos) throw std::invalid_argument(fmt::format("not key=value: {}", arg));
      values_.emplace(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
    }
  }
  std::string text(const std::string& key, std::string fallback = {}) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::move(fallback) : found->second;
  }
  std::uint64_t number(const std::string& key, std::uint64_t fallback = 0) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return fallback;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), out);
    if (ec != std::errc() || end != found->second.data() + found->second.size()) {
      throw std::invalid_argument(fmt::format("{} is not a number: {}", key, found->second));
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Throws `what` once `deadline` has passed.
inline void require_before(Clock::time_point deadline, const char* what) {
  if (Clock::now() >= deadline) throw std::runtime_error(what);
}

// A payload of `size` bytes (at least one) whose first byte is `first`.
inline std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> out(std::max<std::size_t>(size, 1), 0x5A);
  out[0] = first;
  return out;
}

// Sends with `send(first_byte)` for `seconds`, then once more with kLast; prints "sent <n>"
// (the marked one counted). `send` returns false when it failed: the run stops there.
inline bool send_for(std::chrono::milliseconds duration, const std::function<bool(std::uint8_t)>& send) {
  const auto end = Clock::now() + duration;
  std::uint64_t sent = 0;
  for (;;) {
    for (int i = 0; i < 64; ++i, ++sent) {
      if (!send(kData)) {
        say("error send failed after {} messages", sent);
        return false;
      }
    }
    if (Clock::now() >= end) break;
  }
  if (!send(kLast)) {
    say("error the last send failed");
    return false;
  }
  say("sent {}", sent + 1);
  return true;
}

// The receiving end of a throughput run.
class Meter {
 public:
  // `n` messages arrived, the first payload byte of the last of them `last_first`.
  void add(std::uint32_t n, std::uint8_t last_first) {
    if (count_.fetch_add(n, std::memory_order_relaxed) == 0) first_at_ = Clock::now();
    if (last_first == kLast) {
      last_at_ = Clock::now();
      ended_.add();
    }
  }
  // Waits for the marked message (bounded); false when it did not come.
  bool wait() {
    ended_seen_ = ended_.wait_for(1, std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    return ended_seen_;
  }
  // Prints "received <n> <seconds>": seconds from the first arrival to the marked one, 0 when
  // it never came.
  void report() const {
    const double seconds = ended_seen_ ? std::chrono::duration<double>(last_at_ - first_at_).count() : 0.0;
    say("received {} {:.6f}", count_.load(), seconds);
  }
  void wait_and_report() {
    (void)wait();
    report();
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  Clock::time_point first_at_{};
  Clock::time_point last_at_{};
  Completions ended_;
  bool ended_seen_ = false;
};

// Trip times, then "latency <p50_us> <p99_us> <trips>" (the warm-up left out).
class Trips {
 public:
  Trips(std::uint32_t warmup, std::uint32_t timed) : warmup_(warmup), total_(warmup + timed) {
    micros_.reserve(timed);
  }
  // Takes the time of the trip that just ended; true while trips remain.
  bool ended_trip() {
    const auto now = Clock::now();
    if (done_ >= warmup_) micros_.push_back(std::chrono::duration<double, std::micro>(now - started_).count());
    return ++done_ < total_;
  }
  void started_trip() { started_ = Clock::now(); }
  void report() {
    if (micros_.empty()) {
      say("error no timed trip ended");
      return;
    }
    std::sort(micros_.begin(), micros_.end());
    const auto at = [&](double q) {
      return micros_[std::min(micros_.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros_.size())))];
    };
    say("latency {:.3f} {:.3f} {}", at(0.50), at(0.99), micros_.size());
  }
  std::uint32_t total() const { return total_; }

 private:
  std::uint32_t warmup_;
  std::uint32_t total_;
  std::uint32_t done_ = 0;
  Clock::time_point started_{};
  std::vector<double> micros_;
};

// Round trips on the main thread: `send` then `receive`, each false when it failed (the answer
// did not come within the bound); then the latency line, or an error.
inline void blocking_trips(const Args& args, const std::function<bool()>& send, const std::function<bool()>& receive) {
  Trips trips(static_cast<std::uint32_t>(args.number("warmup", 1000)),
              static_cast<std::uint32_t>(args.number("trips", 20000)));
  do {
    trips.started_trip();
    if (!send() || !receive()) {
      say("error a round trip did not end");
      return;
    }
  } while (trips.ended_trip());
  trips.report();
}

// Round trips driven by the replies: start() sends the first, each reply (on_reply, from the
// thread that delivers it) takes the time and sends the next, wait() waits for the last.
class PingLoop {
 public:
  PingLoop(const Args& args, std::function<bool()> send)
      : trips_(static_cast<std::uint32_t>(args.number("warmup", 1000)),
               static_cast<std::uint32_t>(args.number("trips", 20000))),
        send_(std::move(send)) {}
  void start() { next(); }
  void on_reply() {
    if (trips_.ended_trip()) {
      next();
    } else {
      finished_.add();
    }
  }
  // Waits for the last trip; prints an error and returns false when the trips did not end
  // within the bound.
  bool wait() {
    if (finished_.wait_for(1, std::chrono::duration_cast<std::chrono::milliseconds>(kBound))) return true;
    say("error the round trips did not end within {} s", kBound.count());
    return false;
  }
  // The latency line.
  void report() { trips_.report(); }

 private:
  void next() {
    trips_.started_trip();
    if (!send_()) {
      say("error a send failed");
      finished_.add();
    }
  }

  Trips trips_;
  std::function<bool()> send_;
  Completions finished_;
};

// Blocks until stdin ends or a line "exit" comes.
inline void wait_for_exit() {
  std::string line;
  while (std::getline(std::cin, line) && line != "exit") {
  }
}

// The main of a peer program: dies with its parent, then runs `role(args)` for argv[1] and
// turns what it throws into "error <text>" and status 1.
inline int run_peer(int argc, char** argv,
                    const std::map<std::string, std::function<int(const Args&)>, std::less<>>& roles) {
  if (!test_support::die_with_parent()) return 1;
  try {
    if (argc < 2) throw std::invalid_argument("no role given");
    const auto role = roles.find(std::string_view(argv[1]));
    if (role == roles.end()) throw std::invalid_argument(fmt::format("unknown role {}", argv[1]));
    return role->second(Args(argc, argv));
  } catch (const std::exception& e) {
    say("error {}", e.what());
    return 1;
  }
}

}  // namespace qurel::bench::peer
