#include <velko/gst/bus.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/pipeline.hpp>

#include <qurel/log/log.hpp>

#include <gst/gst.h>

namespace velko::gst {

namespace detail::pipeline {

GstState to_gst(State state) {
  switch (state) {
    case State::null:
      return GST_STATE_NULL;
    case State::ready:
      return GST_STATE_READY;
    case State::paused:
      return GST_STATE_PAUSED;
    case State::playing:
      return GST_STATE_PLAYING;
  }
  return GST_STATE_NULL;
}

}  // namespace detail::pipeline

std::optional<Pipeline> Pipeline::from(Element element) {
  if (!element || !GST_IS_PIPELINE(element.get())) {
    return std::nullopt;
  }
  return Pipeline(std::move(element));
}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    stop();
    element_ = std::move(other.element_);
  }
  return *this;
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::stop() noexcept {
  if (element_) {
    gst_element_set_state(element_.get(), GST_STATE_NULL);
    element_.reset();
  }
}

qurel::QResult<void> Pipeline::set_state(State state) const {
  GstState target = detail::pipeline::to_gst(state);
  if (gst_element_set_state(element_.get(), target) != GST_STATE_CHANGE_FAILURE) {
    return {};
  }
  std::string text = fmt::format("state change to {} failed", gst_element_state_get_name(target));
  // The element that failed usually posted why; a sync handler that drops messages leaves none.
  if (auto message = timed_pop(bus(), std::chrono::nanoseconds(0), kMessageError)) {
    if (auto problem = problem_of(*message)) {
      text += ": " + to_string(*problem);
    }
  }
  return std::unexpected(qurel::QError(std::move(text)));
}

Bus Pipeline::bus() const { return Bus::adopt(gst_element_get_bus(element_.get())); }

Element Pipeline::child(std::string_view name) const { return child_by_name(element_, name); }

}  // namespace velko::gst
