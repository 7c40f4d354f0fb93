// Pipeline: owns a top-level GStreamer pipeline and sets it to NULL before releasing its
// reference, so that its streaming threads have stopped (and its callbacks' contexts, owned by
// the elements, have been released) when the destructor returns.
// Thread safety: state changes from one thread at a time; `bus` and `child` from any thread.
// Do not destroy a Pipeline from one of its own streaming threads (an app-sink or bus callback):
// the state change to NULL waits for those threads.
#pragma once

#include <velko/gst/handle.hpp>

#include <qurel/result/result.hpp>

#include <optional>
#include <string_view>

namespace velko::gst {

enum class State { null, ready, paused, playing };

class Pipeline {
 public:
  // `element` if it is a pipeline, else nothing (the handle is released).
  static std::optional<Pipeline> from(Element element);

  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&& other) noexcept;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Errors: "state change to {STATE} failed", followed by ": {bus error}" when the pipeline's
  // bus holds the error that made it fail. An asynchronous change counts as success.
  qurel::QResult<void> set_state(State state) const;

  const Element& element() const { return element_; }
  Bus bus() const;
  // The element named `name` anywhere in the pipeline, or an empty handle.
  Element child(std::string_view name) const;

 private:
  explicit Pipeline(Element element) : element_(std::move(element)) {}
  void stop() noexcept;
  Element element_;
};

}  // namespace velko::gst
