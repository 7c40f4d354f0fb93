// App-sink and app-source helpers.
// The new-sample callback runs on the sink's streaming thread; what it captures is released
// exactly once, when GStreamer drops the registration (the callbacks are replaced or the sink is
// finalised). A channel's sender kept in such a capture thus closes the channel when the
// pipeline is released.
#pragma once

#include <velko/gst/handle.hpp>

#include <functional>
#include <optional>

namespace velko::gst {

// GStreamer's flow results a callback may give.
enum class Flow { ok, eos, error };

// The app sink or app source `element` is, or nullptr when it is another kind of element.
// The pointer is valid as long as `element` holds its reference.
GstAppSink* as_app_sink(const Element& element);
GstAppSrc* as_app_src(const Element& element);

// Installs `on_sample` as the sink's new-sample callback (replacing earlier callbacks). An
// exception escaping it is logged and reported to GStreamer as an error flow.
void set_new_sample_callback(GstAppSink* sink, std::function<Flow(GstAppSink&)> on_sample);

// Pulls the sample the callback was called for; nothing when the sink has none (end of stream,
// flushing).
std::optional<Sample> pull_sample(GstAppSink& sink);

}  // namespace velko::gst
