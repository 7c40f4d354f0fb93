// Benchmarks that compare the project with an anchor measured in the same program: each side is
// an ordinary Google Benchmark; a comparison names the two and how to read them. After the runs
// (repetitions randomly interleaved, so both sides see the same load) the program prints, per
// comparison, the median time per iteration of each side and their ratio, with the machine's
// load average. Both sides of a comparison must do the same work per iteration.
// Thread safety: register and compare before main runs the benchmarks (static initialisers).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace qurel::bench {

enum class Compare {
  // Project speed over anchor speed (anchor time / project time): 1 matches the anchor.
  Rate,
  // Project time over anchor time: how many times the anchor's cost the project pays.
  Cost,
};

// Registers one benchmark under `name` (real time, the default for every registered one).
benchmark::internal::Benchmark* add(const std::string& name, std::function<void(benchmark::State&)> body);

// Declares that `project` is read against `anchor`; `label` heads the line of the ratio. A side
// whose iteration does several units of work (a put to 100 destinations) is read per unit:
// its time per iteration is divided by its `units`.
void compare(const std::string& label, const std::string& project, const std::string& anchor, Compare how,
             double project_units = 1, double anchor_units = 1);

// Declares that the user counter `counter` of `project` (median over the repetitions) is read
// against the same counter of `anchor`: for figures that are not the time per iteration (a
// median round trip). Cost: project value / anchor value; Rate: anchor value / project value.
void compare_counter(const std::string& label, const std::string& project, const std::string& anchor,
                     const std::string& counter, Compare how);

// What the repetitions gave, for a program's own summary after the ratios.
class Figures {
 public:
  virtual ~Figures() = default;
  // The values the user counter `counter` of benchmark `name` took over its repetitions that
  // ended without error (empty when none did).
  virtual std::vector<double> values(const std::string& name, const std::string& counter) const = 0;
  // The messages of the repetitions of `name` that ended with an error.
  virtual std::vector<std::string> errors(const std::string& name) const = 0;
};

// Registers `print`, run once after the ratios with the figures of every benchmark that ran.
void summary(std::function<void(const Figures&)> print);

}  // namespace qurel::bench
