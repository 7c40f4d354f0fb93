#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qurel::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

// The name of a probe logger that no filter names: what it gets is the filter's global level.
constexpr std::string_view kGlobalProbe = "\x1f" "qurel-log-global-probe";
// spdlog's loader ignores longer filters; ours appends a few characters to the user's text.
constexpr std::size_t kSpdlogFilterLimit = 512;
constexpr std::size_t kFilterSuffixRoom = 8;

// Owns every logger of the facade and the filter they were given.
class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry();  // never destroyed: loggers outlive statics
    return *registry;
  }

  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(mutex_);
    ensure_filter_locked();
    auto it = loggers_.find(target);
    if (it != loggers_.end()) {
      return it->second;
    }
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%f] [%l] [%n] %v");
    loggers_.emplace(std::string(target), logger);
    apply_filter_locked();
    return logger;
  }

  void set_filter(std::string_view spec) {
    std::lock_guard lock(mutex_);
    spec_ = std::string(spec);
    filter_loaded_ = true;
    apply_filter_locked();
  }

  void flush_all() {
    std::lock_guard lock(mutex_);
    sink_->flush();
  }

  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink() const { return sink_; }

 private:
  Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink_->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }

  void ensure_filter_locked() {
    if (!filter_loaded_) {
      const char* env = std::getenv("SPDLOG_LEVEL");
      spec_ = env != nullptr ? env : "";
      filter_loaded_ = true;
    }
  }

  // The probe registered in spdlog's registry under `name`, so that spdlog's own loader
  // (the one SPDLOG_LEVEL is read with) tells what level the filter gives that name.
  static std::shared_ptr<spdlog::logger> probe(const std::string& name) {
    auto existing = spdlog::get(name);
    if (existing) {
      return existing;
    }
    auto created = std::make_shared<spdlog::logger>(name);
    spdlog::register_logger(created);
    return created;
  }

  // Loads `filter` through spdlog and reads back the level each probe got.
  static std::map<std::string, spdlog::level::level_enum> load(
      const std::string& filter, const std::map<std::string, std::shared_ptr<spdlog::logger>>& probes) {
    spdlog::cfg::helpers::load_levels(filter);
    std::map<std::string, spdlog::level::level_enum> got;
    for (const auto& [name, p] : probes) {
      got[name] = p->level();
    }
    return got;
  }

  // Gives every logger the level of its most specific configured ancestor-or-self, or the
  // global level. spdlog matches names exactly, so the names a filter sets explicitly are
  // found by loading it twice with two different global levels appended: a name whose level
  // does not change was named by the filter.
  void apply_filter_locked() {
    std::set<std::string> names;
    for (const auto& [target, _] : loggers_) {
      std::string name = target;
      while (true) {
        names.insert(name);
        auto cut = name.rfind("::");
        if (cut == std::string::npos) {
          break;
        }
        name.resize(cut);
      }
    }
    std::map<std::string, std::shared_ptr<spdlog::logger>> probes;
    for (const auto& name : names) {
      probes.emplace(name, probe(name));
    }
    probes.emplace(std::string(kGlobalProbe), probe(std::string(kGlobalProbe)));

    auto global = spdlog::level::info;
    std::map<std::string, spdlog::level::level_enum> explicit_levels;
    if (!spec_.empty() && spec_.size() + kFilterSuffixRoom <= kSpdlogFilterLimit) {
      auto low = load(spec_ + ",=off", probes);
      auto high = load(spec_ + ",=trace", probes);
      for (const auto& name : names) {
        if (low[name] == high[name]) {
          explicit_levels[name] = low[name];
        }
      }
      // Later keys win in spdlog's loader: a global level in the filter overrides ours.
      auto low_global = load("=off," + spec_, probes)[std::string(kGlobalProbe)];
      auto high_global = load("=trace," + spec_, probes)[std::string(kGlobalProbe)];
      if (low_global == high_global) {
        global = low_global;
      }
      // Leave spdlog's registry holding the user's own filter.
      spdlog::cfg::helpers::load_levels(spec_);
    }

    for (auto& [target, logger] : loggers_) {
      auto level = global;
      std::string name = target;
      while (true) {
        auto found = explicit_levels.find(name);
        if (found != explicit_levels.end()) {
          level = found->second;
          break;
        }
        auto cut = name.rfind("::");
        if (cut == std::string::npos) {
          break;
        }
        name.resize(cut);
      }
      logger->set_level(level);
    }
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  bool filter_loaded_ = false;
  std::string spec_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  // Constant after construction; thread-safe itself.
  const std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
};

thread_local std::vector<Span::Frame> t_spans;

}  // namespace

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  return Registry::instance().logger_for(target);
}

void set_filter(std::string_view spec) { Registry::instance().set_filter(spec); }

void reload_filter_from_env() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  set_filter(env != nullptr ? env : "");
}

bool enabled(std::string_view target, Level level) {
  return logger_for(target)->should_log(to_spdlog(level));
}

void write(spdlog::logger& logger, Level level, std::string_view text) {
  if (t_spans.empty()) {
    logger.log(to_spdlog(level), "{}", text);
  } else {
    logger.log(to_spdlog(level), "{}{}", Span::current_prefix(), text);
  }
}

void flush_all() { Registry::instance().flush_all(); }

bool Target::enabled(Level level) const { return logger_->should_log(to_spdlog(level)); }

Span::Frame Span::frame(std::string_view name, std::initializer_list<SpanField> fields) {
  std::string text(name);
  if (fields.size() != 0) {
    text += '{';
    bool first = true;
    for (const auto& field : fields) {
      if (!first) {
        text += ' ';
      }
      first = false;
      text += field.name;
      text += '=';
      text += field.value;
    }
    text += '}';
  }
  return std::make_shared<const std::string>(std::move(text));
}

Span::Span(std::string_view name, std::initializer_list<SpanField> fields) : Span(frame(name, fields)) {}

Span::Span(Frame frame) : depth_(t_spans.size()) { t_spans.push_back(std::move(frame)); }

Span::Span(Span&& other) noexcept : depth_(std::exchange(other.depth_, kMoved)) {}

Span::~Span() {
  if (depth_ != kMoved) t_spans.resize(depth_);
}

std::string Span::current_prefix() {
  std::string prefix;
  for (const auto& frame : t_spans) {
    if (!prefix.empty()) {
      prefix += ':';
    }
    prefix += *frame;
  }
  if (!prefix.empty()) {
    prefix += ": ";
  }
  return prefix;
}

class CaptureSink::Impl : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(CapturedLine{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                  static_cast<Level>(static_cast<int>(msg.level)),
                                  std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  // Guarded by the base sink's mutex_.
  std::vector<CapturedLine> lines_;
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) { Registry::instance().sink()->add_sink(impl_); }

CaptureSink::~CaptureSink() { Registry::instance().sink()->remove_sink(impl_); }

std::vector<CapturedLine> CaptureSink::lines() const { return impl_->lines(); }

bool CaptureSink::contains(std::string_view needle) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const CapturedLine& line) { return line.text.find(needle) != std::string::npos; });
}

}  // namespace qurel::log
