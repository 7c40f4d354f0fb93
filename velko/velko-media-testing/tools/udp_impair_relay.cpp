// udp-impair-relay: an ImpairRelay in a process of its own, for tests across processes.
//
//   udp-impair-relay --target PORT [--seed N] [--direction both|up|down]
//                    [--loss P | --ge P R [--ge-states LOSS_GOOD LOSS_BAD] | --bursts LOSS MEAN_BURST]
//                    [--delay-ms MS] [--jitter-ms MS] [--reorder P GAP] [--duplicate P]
//                    [--rate BYTES_PER_S] [--burst BYTES] [--time-limit-s S]
//
// Forwards 127.0.0.1:<its port> to 127.0.0.1:PORT with the impairment on the chosen
// directions ("up": toward the target); --ge-states follows --ge. Prints "ready <port>", runs until its standard input
// closes or the time limit passes, then prints its counters as one JSON line and exits 0.
// Bad arguments: a usage line on standard error, exit status 2.
#include <velko/media_testing/impair_relay.hpp>

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using velko::media_testing::Direction;
using velko::media_testing::Impairment;
using velko::media_testing::ImpairRelay;
using velko::media_testing::LossModel;

struct Arguments {
  std::uint16_t target = 0;
  std::uint64_t seed = 1;
  bool up = true;
  bool down = true;
  Impairment impairment{};
  std::optional<std::chrono::seconds> time_limit{};
};

class Reader {
 public:
  explicit Reader(std::span<char*> args) : args_(args) {}
  bool done() const { return next_ >= args_.size(); }
  std::string_view word() {
    if (done()) throw std::invalid_argument("missing value");
    return args_[next_++];
  }
  template <class T>
  T number() {
    const std::string_view text = word();
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("not a number: " + std::string(text));
    return value;
  }
  double probability() {
    const double p = number<double>();
    if (!(p >= 0 && p <= 1)) throw std::invalid_argument("not a probability: " + std::to_string(p));
    return p;
  }

 private:
  std::span<char*> args_;
  std::size_t next_ = 0;
};

Arguments parse(std::span<char*> args) {
  Arguments out;
  Reader in(args);
  while (!in.done()) {
    const std::string_view option = in.word();
    Impairment& s = out.impairment;
    if (option == "--target") {
      out.target = in.number<std::uint16_t>();
    } else if (option == "--seed") {
      out.seed = in.number<std::uint64_t>();
    } else if (option == "--direction") {
      const std::string_view which = in.word();
      if (which != "both" && which != "up" && which != "down") throw std::invalid_argument("bad direction");
      out.up = which != "down";
      out.down = which != "up";
    } else if (option == "--loss") {
      s.loss = LossModel::bernoulli(in.probability());
    } else if (option == "--ge") {
      const double p = in.probability();
      const double r = in.probability();
      s.loss = LossModel::gilbert_elliott(p, r);
    } else if (option == "--ge-states") {
      s.loss.loss_good = in.probability();
      s.loss.loss_bad = in.probability();
    } else if (option == "--bursts") {
      const double loss = in.probability();
      s.loss = LossModel::bursts(loss, in.number<double>());
    } else if (option == "--delay-ms") {
      s.delay = std::chrono::milliseconds(in.number<std::uint32_t>());
    } else if (option == "--jitter-ms") {
      s.jitter = std::chrono::milliseconds(in.number<std::uint32_t>());
    } else if (option == "--reorder") {
      s.reorder_probability = in.probability();
      s.reorder_gap = in.number<std::uint32_t>();
    } else if (option == "--duplicate") {
      s.duplicate_probability = in.probability();
    } else if (option == "--rate") {
      s.rate_bytes_per_s = in.number<std::uint64_t>();
    } else if (option == "--burst") {
      s.burst_bytes = in.number<std::uint64_t>();
    } else if (option == "--time-limit-s") {
      out.time_limit = std::chrono::seconds(in.number<std::uint32_t>());
    } else {
      throw std::invalid_argument("unknown option " + std::string(option));
    }
  }
  if (out.target == 0) throw std::invalid_argument("--target is required");
  return out;
}

// Until standard input reaches its end, or the limit passes.
void wait_for_end(std::optional<std::chrono::seconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24 * 365));
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  try {
    arguments = parse(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "udp-impair-relay: %s\nusage: udp-impair-relay --target PORT [--seed N] [--direction both|up|down] "
                 "[--loss P | --ge P R [--ge-states LOSS_GOOD LOSS_BAD] | --bursts LOSS MEAN_BURST] [--delay-ms MS] "
                 "[--jitter-ms MS] [--reorder P GAP] [--duplicate P] [--rate BYTES_PER_S] [--burst BYTES] "
                 "[--time-limit-s S]\n",
                 e.what());
    return 2;
  }
  try {
    ImpairRelay relay(arguments.target, arguments.seed);
    if (arguments.up) relay.set(Direction::to_target, arguments.impairment);
    if (arguments.down) relay.set(Direction::to_client, arguments.impairment);
    std::printf("ready %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    wait_for_end(arguments.time_limit);
    std::printf("%s\n", relay.counters_json().c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "udp-impair-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
