#include <velko/core/json_write.hpp>
#include <velko/core/task_runner.hpp>

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace velko::core {

namespace asio = qurel::asio;

namespace detail {

// The run every copy of a runner shares. A plain mutex: a run whose previous holder failed is
// still taken and used, never a reason to stop.
struct SharedRun {
  std::mutex mutex;
  Run run;
};

namespace task_runner {

constexpr std::string_view kStateKey = "task_run";
constexpr std::uint64_t kMaxUs = std::numeric_limits<std::uint64_t>::max();

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  // A steady_clock difference in whole microseconds always fits 64 bits unsigned.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxUs - a ? kMaxUs : a + b; }

}  // namespace task_runner
}  // namespace detail

namespace tr = detail::task_runner;

std::string_view to_string(SubtaskStatus status) {
  switch (status) {
    case SubtaskStatus::pending:
      return "pending";
    case SubtaskStatus::active:
      return "active";
    case SubtaskStatus::done:
      return "done";
  }
  return "pending";
}

void Run::select(std::string task_set_id, std::string name,
                 std::vector<std::pair<std::string, std::string>> subtasks) {
  task_set_id_ = std::move(task_set_id);
  name_ = std::move(name);
  subtasks_.clear();
  subtasks_.reserve(subtasks.size());
  for (auto& [id, subtask_name] : subtasks) {
    subtasks_.push_back(Subtask{.id = std::move(id), .name = std::move(subtask_name), .status = SubtaskStatus::pending});
  }
  current_.reset();
  rep_ = 0;
  active_start_.reset();
  last_completed_.reset();
}

void Run::advance(std::uint64_t now_us, std::chrono::steady_clock::time_point now) {
  if (subtasks_.empty()) return;
  if (!current_) {
    for (Subtask& subtask : subtasks_) subtask.status = SubtaskStatus::pending;
    subtasks_.front().status = SubtaskStatus::active;
    current_ = 0;
    active_start_ = ActiveStart{.fabric_us = now_us, .instant = now};
    return;
  }
  const std::size_t i = *current_;
  subtasks_[i].status = SubtaskStatus::done;
  if (i + 1 < subtasks_.size()) {
    subtasks_[i + 1].status = SubtaskStatus::active;
    current_ = i + 1;
    return;
  }
  // The repetition is complete; the statuses stay "done" until the next press.
  current_.reset();
  ++rep_;
  const ActiveStart start = *active_start_;
  active_start_.reset();
  const std::uint64_t duration = tr::elapsed_us(start.instant, now);
  last_completed_ = CompletedRep{.rep = rep_,
                                 .started_at_us = start.fabric_us,
                                 .completed_at_us = tr::saturating_add(start.fabric_us, duration),
                                 .duration_us = duration};
}

void Run::reset() {
  for (Subtask& subtask : subtasks_) subtask.status = SubtaskStatus::pending;
  current_.reset();
  active_start_.reset();
}

namespace task_runner {

Result<std::string> run_doc(const Run& run) {
  using Doc = nlohmann::ordered_json;
  Doc subtasks = Doc::array();
  for (const Subtask& subtask : run.subtasks()) {
    subtasks.push_back(Doc{{"id", subtask.id}, {"name", subtask.name}, {"status", to_string(subtask.status)}});
  }
  Doc last_completed = nullptr;
  if (const auto& last = run.last_completed()) {
    last_completed = Doc{{"rep", last->rep},
                         {"started_at_us", last->started_at_us},
                         {"completed_at_us", last->completed_at_us},
                         {"duration_us", last->duration_us}};
  }
  Doc doc;
  doc["task_set_id"] = run.task_set_id() ? Doc(*run.task_set_id()) : Doc(nullptr);
  doc["name"] = run.name();
  doc["current_index"] = run.current() ? Doc(*run.current()) : Doc(nullptr);
  doc["rep"] = run.rep();
  doc["subtasks"] = std::move(subtasks);
  Doc timing;
  timing["active_started_at_us"] = run.active_start() ? Doc(run.active_start()->fabric_us) : Doc(nullptr);
  timing["last_completed"] = std::move(last_completed);
  doc["timing"] = std::move(timing);
  auto text = json::write(doc);
  if (!text) return std::unexpected(Error(Error::Json{std::move(text.error())}));
  return std::move(*text);
}

}  // namespace task_runner

asio::awaitable<Result<TaskRunner>> TaskRunner::create(Session session, std::string robot) {
  auto store = co_await StateStore::declare(session, std::move(robot));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return TaskRunner(std::move(session), std::move(*store));
}

TaskRunner::TaskRunner(Session session, StateStore store)
    : session_(std::move(session)), store_(std::move(store)), run_(std::make_shared<detail::SharedRun>()) {}

Result<void> TaskRunner::select(std::string task_set_id, std::string name,
                                std::vector<std::pair<std::string, std::string>> subtasks) const {
  {
    std::lock_guard lock(run_->mutex);
    run_->run.select(std::move(task_set_id), std::move(name), std::move(subtasks));
  }
  return publish();
}

Result<void> TaskRunner::advance() const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t now_us = session_.fabric_now_us();
  {
    std::lock_guard lock(run_->mutex);
    run_->run.advance(now_us, now);
  }
  return publish();
}

Result<void> TaskRunner::reset() const {
  {
    std::lock_guard lock(run_->mutex);
    run_->run.reset();
  }
  return publish();
}

Result<void> TaskRunner::publish() const {
  Result<std::string> doc;
  {
    std::lock_guard lock(run_->mutex);
    doc = task_runner::run_doc(run_->run);
  }
  if (!doc) return std::unexpected(std::move(doc.error()));
  return store_.set_bytes(tr::kStateKey, std::span(reinterpret_cast<const std::uint8_t*>(doc->data()), doc->size()));
}

Run TaskRunner::snapshot() const {
  std::lock_guard lock(run_->mutex);
  return run_->run;
}

}  // namespace velko::core
