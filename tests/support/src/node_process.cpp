#include <qurel/link_test/temp_dir.hpp>
#include <qurel/process_harness/node_process.hpp>

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace qurel::process_harness {

namespace {

using Clock = std::chrono::steady_clock;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += fmt::format("{}'{}'", text.size() > 1 ? ", " : "", item);
  return text + "]";
}

// Writes the configuration before the child starts, as the member order requires.
const std::string& written(const std::filesystem::path& path, const std::string& json5, const std::string& program) {
  std::ofstream(path) << json5 << "\n";
  return program;
}

}  // namespace

std::string NodeConfig::to_json5() const {
  const auto more = [](const std::string& members) { return members.empty() ? members : ", " + members; };
  return fmt::format(
      "{{ mode: '{}', listen: {{ endpoints: {} }}, connect: {{ endpoints: {} }}, scouting: {{ {} }},"
      " transport: {{ link: {{ tx: {{ lease: {}{} }}{} }}, shared_memory: {{ enabled: false }} }}{} }}",
      mode, quoted_list(listen), quoted_list(connect), scouting, lease.count(), more(tx), more(link), more(extra));
}

std::optional<Sample> parse_sample(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string tag;
  std::string n;
  Sample sample;
  if (!(words >> tag >> sample.key >> n >> sample.thread) || tag != "sample") return std::nullopt;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), sample.n);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return sample;
}

NodeProcess::NodeProcess(const std::string& program, const link_test::TempDir& dir, std::string name,
                         const std::string& json5, const std::vector<std::string>& env)
    : name_(std::move(name)),
      log_path_(dir.path() / (name_ + ".log")),
      process_(written(dir.path() / (name_ + ".json5"), json5, program), {(dir.path() / (name_ + ".json5")).string()},
               log_path_.string(), env) {}

bool NodeProcess::read_one(Clock::time_point deadline) {
  if (output_ended_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  std::optional<std::string> line = process_.read_line(left);
  if (!line) {
    output_ended_ = process_.output_ended();
    return false;
  }
  lines_.push_back(std::move(*line));
  return true;
}

bool NodeProcess::wait_ready(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (read_one(deadline)) {
    const std::string& line = lines_.back();
    if (line != "ready" && !line.starts_with("ready ")) continue;
    std::istringstream words(line.substr(5));
    locators_.clear();
    for (std::string locator; words >> locator;) locators_.push_back(locator);
    lines_.pop_back();
    return true;
  }
  return false;
}

bool NodeProcess::send(std::string_view command) { return process_.write_line(command); }

bool NodeProcess::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!done(lines_)) {
    if (!read_one(deadline)) return done(lines_);
  }
  return true;
}

bool NodeProcess::wait_count(std::string_view line, std::size_t n, std::chrono::milliseconds patience) {
  return wait_for([&](const std::vector<std::string>&) { return count(line) >= n; }, patience);
}

bool NodeProcess::wait_samples(std::string_view key, std::size_t n, std::chrono::milliseconds patience) {
  return wait_for([&](const std::vector<std::string>&) { return samples(key).size() >= n; }, patience);
}

void NodeProcess::settle(std::chrono::milliseconds window) {
  const auto deadline = Clock::now() + window;
  while (read_one(deadline)) {
  }
}

std::size_t NodeProcess::count(std::string_view line) const {
  std::size_t n = 0;
  for (const std::string& l : lines_) n += l == line ? 1 : 0;
  return n;
}

std::vector<std::string> NodeProcess::with_prefix(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const std::string& l : lines_) {
    if (l.starts_with(prefix)) found.push_back(l);
  }
  return found;
}

std::vector<Sample> NodeProcess::samples(std::string_view key) const {
  std::vector<Sample> found;
  for (const std::string& l : lines_) {
    std::optional<Sample> sample = parse_sample(l);
    if (sample && sample->key == key) found.push_back(std::move(*sample));
  }
  return found;
}

std::string NodeProcess::log() const {
  std::ifstream file(log_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string NodeProcess::sanitizer_report() const {
  const std::string text = log();
  for (const std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                      "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer"}) {
    const std::size_t at = text.find(mark);
    if (at != std::string::npos) return text.substr(at, 4000);
  }
  return {};
}

int NodeProcess::close(std::chrono::milliseconds patience, std::string_view command) {
  const auto deadline = Clock::now() + patience;
  (void)send(command);
  // Draining the output lets a child blocked on a full pipe reach its end.
  while (read_one(deadline)) {
  }
  if (!output_ended_) {
    process_.kill_now();
    return -1;
  }
  return process_.finish();
}

}  // namespace qurel::process_harness
