// The main of the benchmark programs with comparisons: five repetitions randomly interleaved
// unless the command line says otherwise, the console report of the aggregates, then the
// ratios.
#include "ratio.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::bench {

namespace {

struct Comparison {
  std::string label;
  std::string project;
  std::string anchor;
  Compare how;
  double project_units;
  double anchor_units;
  // When set, the counter of that name is read instead of the time per iteration.
  std::string counter;
};

std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}

std::vector<std::function<void(const Figures&)>>& summaries() {
  static std::vector<std::function<void(const Figures&)>> all;
  return all;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The console report (only the aggregates when there are repetitions), plus every
// repetition's time per iteration (in ns) kept by name.
class RatioReporter : public benchmark::ConsoleReporter, public Figures {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
      if (run.run_type == Run::RT_Iteration && run.error_occurred) {
        errors_[run.run_name.function_name].push_back(run.error_message);
      }
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      times_[run.run_name.function_name].push_back(seconds * 1e9);
      for (const auto& [name, counter] : run.counters) {
        counters_[{run.run_name.function_name, name}].push_back(counter.value);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void print_ratios(const std::string& load_before) const {
    if (comparisons().empty()) return;
    std::printf(
        "\nRatios (median time per iteration over the repetitions, or of the counter a label names; load average "
        "before: %s, after: %s)\n",
        load_before.c_str(), load_average().c_str());
    std::printf("%-44s %14s %14s %9s  %s\n", "comparison", "project ns", "anchor ns", "ratio", "reads as");
    for (const Comparison& c : comparisons()) {
      const std::vector<double>* project = figures(c.project, c.counter);
      const std::vector<double>* anchor = figures(c.anchor, c.counter);
      if (project == nullptr || anchor == nullptr) continue;  // filtered out or failed
      const double p = median(*project) / c.project_units;
      const double a = median(*anchor) / c.anchor_units;
      const double ratio = c.how == Compare::Rate ? a / p : p / a;
      std::printf("%-44s %14.1f %14.1f %9.3f  %s (n=%zu/%zu)\n", c.label.c_str(), p, a, ratio,
                  c.how == Compare::Rate ? "project speed / anchor speed" : "project time / anchor time",
                  project->size(), anchor->size());
    }
  }

  std::vector<double> values(const std::string& name, const std::string& counter) const override {
    const auto found = counters_.find({name, counter});
    return found == counters_.end() ? std::vector<double>{} : found->second;
  }
  std::vector<std::string> errors(const std::string& name) const override {
    const auto found = errors_.find(name);
    return found == errors_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  // The times per iteration of `name`, or the values of its `counter` when one is named.
  const std::vector<double>* figures(const std::string& name, const std::string& counter) const {
    if (counter.empty()) {
      const auto found = times_.find(name);
      return found == times_.end() ? nullptr : &found->second;
    }
    const auto found = counters_.find({name, counter});
    return found == counters_.end() ? nullptr : &found->second;
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::pair<std::string, std::string>, std::vector<double>> counters_;
  std::map<std::string, std::vector<std::string>> errors_;
};

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

benchmark::internal::Benchmark* add(const std::string& name, std::function<void(benchmark::State&)> body) {
  return benchmark::RegisterBenchmark(name.c_str(), [body = std::move(body)](benchmark::State& state) {
           body(state);
         })->UseRealTime();
}

void compare(const std::string& label, const std::string& project, const std::string& anchor, Compare how,
             double project_units, double anchor_units) {
  comparisons().push_back({label, project, anchor, how, project_units, anchor_units, {}});
}

void summary(std::function<void(const Figures&)> print) { summaries().push_back(std::move(print)); }

void compare_counter(const std::string& label, const std::string& project, const std::string& anchor,
                     const std::string& counter, Compare how) {
  comparisons().push_back({label, project, anchor, how, 1, 1, counter});
}

}  // namespace qurel::bench

int main(int argc, char** argv) {
  std::vector<std::string> extra;
  if (!qurel::bench::has_flag(argc, argv, "--benchmark_repetitions")) extra.emplace_back("--benchmark_repetitions=5");
  if (!qurel::bench::has_flag(argc, argv, "--benchmark_enable_random_interleaving")) {
    extra.emplace_back("--benchmark_enable_random_interleaving=true");
  }
  // The ratios are medians of the single repetitions, which these flags would keep from the
  // reporter (leaving the ratio table silently empty); the console shows only the aggregates
  // anyway. Added last, so they win over the same flags on the command line.
  extra.emplace_back("--benchmark_report_aggregates_only=false");
  extra.emplace_back("--benchmark_display_aggregates_only=false");
  std::vector<char*> args(argv, argv + argc);
  for (std::string& flag : extra) args.push_back(flag.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const std::string load_before = qurel::bench::load_average();
  qurel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(load_before);
  for (const auto& print : qurel::bench::summaries()) print(reporter);
  benchmark::Shutdown();
  return 0;
}
