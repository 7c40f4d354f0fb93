// What both video publishers do the same way when they start and send: spawning the matching
// and encoder-control tasks, aborting what was started when a later step of a creation fails,
// the frame telemetry of a hand-off, the egress window and the small conversions of their
// frame steps.
#pragma once

#include <velko/core/error.hpp>
#include <velko/media/publisher_tasks.hpp>
#include <velko/network/egress_audit.hpp>
#include <velko/network/frame_telemetry.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/session.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/vec_buffer.hpp>
#include <qurel/runtime/task_handle.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A publisher's shutdown: aborts every task, then waits for each to end, and forgets them.
inline boost::asio::awaitable<void> stop_tasks(Tasks& tasks) {
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)co_await task.join();
  tasks.clear();
}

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

// One frame's hand-off to the session, for the frame telemetry. The clock is read only while
// the telemetry records, so that a robot without an incident collector pays one atomic load.
class HandOff {
 public:
  // Stamps the frame just before its first put.
  static HandOff begin();
  // Records the frame, the hand-off lasting until now; nothing when begin() did not stamp.
  void record(std::string_view key, const network::frame_telemetry::PublishedFrame& frame) const;

 private:
  std::optional<network::frame_telemetry::SourceClockStamp> stamp_;
  std::chrono::steady_clock::time_point at_;
};

// What a track handed to the session since its last egress report, and the audit that compares
// it with what left the machine on the QUIC connections.
class EgressWindow {
 public:
  void count(std::uint64_t messages, std::uint64_t bytes) {
    messages_ += messages;
    bytes_ += bytes;
  }
  // Takes the QUIC connections' counters as they stand after a frame.
  void sample();
  // Closes the window: the audit's report (its log lines name `key`), its pressure and egress
  // ratio handed to the network state for `key`, the counts reset.
  void report(std::string_view key, bool datagram_mode, bool has_subscribers);

 private:
  network::EgressAudit audit_;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
};

// A shared message as a payload: no copy.
inline qurel::QBytes payload_of(const std::shared_ptr<const qurel::buffers::SliceBuffer>& message) {
  return qurel::QBytes(qurel::buffers::QBuf::from(qurel::buffers::QSlice::from_buffer(message)));
}

inline std::uint64_t micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace velko::media::publisher_tasks
