// What both video publishers do the same way when they start and send: spawning the matching
// and encoder-control tasks, aborting what was started when a later step of a creation fails,
// and the small conversions of their frame steps.
#pragma once

#include <velko/core/error.hpp>
#include <velko/media/publisher_tasks.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/session.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/vec_buffer.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velko::media::publisher_tasks {

using Tasks = std::vector<qurel::runtime::TaskHandle<void>>;

// Aborts the tasks of a creation that failed; release() once it succeeded.
class StartGuard {
 public:
  explicit StartGuard(Tasks& tasks) : tasks_(&tasks) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (tasks_ == nullptr) return;
    for (auto& task : *tasks_) task.abort();
  }
  void release() { tasks_ = nullptr; }

 private:
  Tasks* tasks_;
};

// Declares the matching listener of `matched` and the encoder-control subscriber on
// `control_session`, and spawns their tasks on `runtime` into `tasks`. Errors: the declarations'.
inline core::Result<void> spawn_shared_tasks(rt::Runtime& runtime, const qurel::Publisher& matched,
                                             const std::string& video_key, const Presence& presence,
                                             const qurel::Session& control_session, EncoderControl control,
                                             Tasks& tasks) {
  auto listener = matched.matching_listener().wait();
  if (!listener) return std::unexpected(core::Error(listener.error()));
  tasks.push_back(runtime.spawn(matching_task(std::move(*listener), video_key, control.log_target, presence)));
  auto subscriber = control_session.declare_subscriber(qurel::KeyExpr::try_from(control.encoder_key)).wait();
  if (!subscriber) return std::unexpected(core::Error(subscriber.error()));
  tasks.push_back(runtime.spawn(encoder_control_task(std::move(*subscriber), std::move(control))));
  return {};
}

// A shared message as a payload: no copy.
inline qurel::QBytes payload_of(const std::shared_ptr<const qurel::buffers::SliceBuffer>& message) {
  return qurel::QBytes(qurel::buffers::QBuf::from(qurel::buffers::QSlice::from_buffer(message)));
}

inline std::uint64_t micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace velko::media::publisher_tasks
