// What an impaired path does to the datagrams of one direction, and the seeded decisions that
// carry it out. Impairment is the setting: a loss model (none, Bernoulli, Gilbert-Elliott),
// delay with uniform jitter, reordering, duplication, a token-bucket rate and a partition.
// ImpairDecider draws one Verdict per datagram, in arrival order, from a std::mt19937_64 seeded
// once: always the same five draws per datagram, whatever the settings, so that for one seed
// and one arrival order the same datagrams are dropped even when delay, reordering or
// duplication are changed meanwhile. Nothing here reads a clock: delay and rate only decide
// when a datagram leaves, which is the relay's business.
// Thread safety: Impairment is a value; an ImpairDecider is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace velko::media_testing {

struct LossModel {
  enum class Kind : std::uint8_t { none, bernoulli, gilbert_elliott };

  Kind kind = Kind::none;
  // Bernoulli: the loss probability of every datagram.
  double p = 0;
  // Gilbert-Elliott: per datagram, good → bad with `p`, bad → good with `r`, then lost with
  // the state's probability.
  double r = 1;
  double loss_good = 0;
  double loss_bad = 1;

  static LossModel none() { return {}; }
  static LossModel bernoulli(double p) { return {.kind = Kind::bernoulli, .p = p}; }
  static LossModel gilbert_elliott(double p, double r, double loss_good = 0, double loss_bad = 1) {
    return {.kind = Kind::gilbert_elliott, .p = p, .r = r, .loss_good = loss_good, .loss_bad = loss_bad};
  }
  // Gilbert-Elliott losing every datagram in the bad state and none in the good one, with
  // `loss` of all datagrams lost in bursts of `mean_burst` on average (at least 1).
  static LossModel bursts(double loss, double mean_burst);
};

struct Impairment {
  LossModel loss{};
  // Every datagram leaves `delay` plus a uniform draw in [0, jitter] after it came.
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  // A datagram picked for reordering is held back until `reorder_gap` later datagrams of its
  // direction have left (or 50 ms passed, should no more come).
  double reorder_probability = 0;
  std::uint32_t reorder_gap = 1;
  // A datagram picked for duplication leaves twice.
  double duplicate_probability = 0;
  // Token bucket: bytes per second (0: no cap) and the bucket's depth.
  std::uint64_t rate_bytes_per_s = 0;
  std::uint64_t burst_bytes = 1500;
  // Every datagram is dropped while set.
  bool partitioned = false;
};

struct Verdict {
  bool drop = false;
  bool duplicate = false;
  bool reorder = false;
  std::chrono::microseconds jitter{0};  // added to the setting's delay
};

class ImpairDecider {
 public:
  explicit ImpairDecider(std::uint64_t seed) : rng_(seed) {}

  // The verdict on the next datagram under `settings`. A partitioned path drops it but still
  // draws, so the decisions after the partition are the seed's.
  Verdict decide(const Impairment& settings);

 private:
  double uniform() { return std::generate_canonical<double, 64>(rng_); }

  std::mt19937_64 rng_;
  bool bad_ = false;  // the Gilbert-Elliott state
};

}  // namespace velko::media_testing
