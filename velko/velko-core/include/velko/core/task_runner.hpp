// The task runner: a robot's timed, looping run through an ordered list of subtasks, idle
// between repetitions. One advance is one press of the robot's pedal: it starts a repetition,
// moves to the next subtask, or completes the repetition. After every operation the whole run,
// timing included, is written as one compact JSON document (run_doc) into the robot's state
// store under "task_run", which publishes it on "velko/{org}/{robot}/state/task_run" and
// answers late queries with the latest.
//  - Run: the plain state machine, with no input or output. Idle (no current subtask) after
//    creation, select, reset and a completed repetition; running from the press that starts a
//    repetition until the press on its last subtask. While running, the current subtask is
//    "active", those before it "done" and those after "pending", and the repetition's start
//    (fabric time and monotonic instant) is held. After a completed repetition every subtask
//    reads "done" until the next press. select clears rep and the last completion; reset keeps
//    them.
//  - TaskRunner: a Run shared by its copies, the robot's StateStore and the core session it
//    reads fabric time from. Each operation locks the run, changes it, unlocks, then publishes
//    the document of the run as it is when publishing locks (so it may hold another caller's
//    later change). A failed publication leaves the change made. The run is not read back from
//    the store: a new runner starts idle and overwrites "task_run" at its first operation.
// Times are microseconds (fabric time since the Unix epoch); a completion time beyond 64 bits
// reads 2^64 - 1.
// Thread safety: Run is a plain value. A TaskRunner and its copies may be used from any
// thread; the run's lock is never held across a publication.
#pragma once

#include <velko/core/error.hpp>
#include <velko/core/session.hpp>
#include <velko/core/state.hpp>

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::core {

enum class SubtaskStatus { pending, active, done };

// "pending", "active" or "done".
std::string_view to_string(SubtaskStatus status);

struct Subtask {
  std::string id;
  std::string name;
  SubtaskStatus status = SubtaskStatus::pending;

  friend bool operator==(const Subtask&, const Subtask&) = default;
};

// The timing of a completed repetition; rep is the count after it (the first one is 1).
struct CompletedRep {
  std::uint32_t rep = 0;
  std::uint64_t started_at_us = 0;
  std::uint64_t completed_at_us = 0;
  std::uint64_t duration_us = 0;

  friend bool operator==(const CompletedRep&, const CompletedRep&) = default;
};

// When the running repetition began.
struct ActiveStart {
  std::uint64_t fabric_us = 0;
  std::chrono::steady_clock::time_point instant{};
};

class Run {
 public:
  // Loads a task set, each subtask (id, name) "pending", and parks the run at idle with rep 0
  // and no timing.
  void select(std::string task_set_id, std::string name, std::vector<std::pair<std::string, std::string>> subtasks);
  // One press at fabric time `now_us` and monotonic instant `now`. Without subtasks nothing
  // changes. A duration is `now` minus the start's instant in whole microseconds (0 when `now`
  // is earlier); the completion time is the start's fabric time plus it, saturated.
  void advance(std::uint64_t now_us, std::chrono::steady_clock::time_point now);
  // Every subtask "pending", idle, the running repetition dropped; rep and the last completion
  // stay.
  void reset();

  // Absent until the first select.
  const std::optional<std::string>& task_set_id() const { return task_set_id_; }
  const std::string& name() const { return name_; }
  const std::vector<Subtask>& subtasks() const { return subtasks_; }
  // The active subtask's index; absent while idle.
  std::optional<std::size_t> current() const { return current_; }
  // Repetitions completed since the last select.
  std::uint32_t rep() const { return rep_; }
  const std::optional<ActiveStart>& active_start() const { return active_start_; }
  const std::optional<CompletedRep>& last_completed() const { return last_completed_; }

 private:
  std::optional<std::string> task_set_id_;
  std::string name_;
  std::vector<Subtask> subtasks_;
  std::optional<std::size_t> current_;
  std::uint32_t rep_ = 0;
  std::optional<ActiveStart> active_start_;
  std::optional<CompletedRep> last_completed_;
};

namespace task_runner {

// The run as its document, compact, members in this order: "task_set_id" (null before the
// first select), "name", "current_index" (null while idle), "rep", "subtasks" (objects of "id",
// "name", "status"), "timing" ("active_started_at_us", null while idle; "last_completed", null
// or "rep", "started_at_us", "completed_at_us", "duration_us"). Errors: Json, for a text that
// is not valid UTF-8.
Result<std::string> run_doc(const Run& run);

}  // namespace task_runner

namespace detail {
struct SharedRun;
}  // namespace detail

class TaskRunner {
 public:
  // The runner of `robot` with an idle run, its state store declared on the caller's executor
  // (StateStore::declare). Nothing is published. Errors: the declaration's, unchanged.
  static qurel::asio::awaitable<Result<TaskRunner>> create(Session session, std::string robot);

  // Run::select, then publish.
  Result<void> select(std::string task_set_id, std::string name,
                      std::vector<std::pair<std::string, std::string>> subtasks) const;
  // Run::advance at the monotonic clock's instant and the session's fabric time (read in that
  // order, before locking), then publish.
  Result<void> advance() const;
  // Run::reset, then publish.
  Result<void> reset() const;
  // Writes the run's document into the store under "task_run". Errors: Json (run_doc's); the
  // store's set_bytes errors, unchanged.
  Result<void> publish() const;

  // A copy of the run as it is now.
  Run snapshot() const;
  const StateStore& store() const { return store_; }

 private:
  TaskRunner(Session session, StateStore store);

  Session session_;
  StateStore store_;
  std::shared_ptr<detail::SharedRun> run_;
};

}  // namespace velko::core
