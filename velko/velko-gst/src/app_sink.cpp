#include <velko/gst/app_sink.hpp>

#include <qurel/log/log.hpp>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace velko::gst {

namespace detail::app_sink {

using Callback = std::function<Flow(GstAppSink&)>;

GstFlowReturn call_new_sample(GstAppSink* sink, gpointer data) {
  auto& callback = *static_cast<Callback*>(data);
  try {
    switch (callback(*sink)) {
      case Flow::ok:
        return GST_FLOW_OK;
      case Flow::eos:
        return GST_FLOW_EOS;
      case Flow::error:
        return GST_FLOW_ERROR;
    }
  } catch (...) {
    QLOG(error, "velko_network::gst", "An app-sink callback threw; the stream ends with an error");
  }
  return GST_FLOW_ERROR;
}

void release(gpointer data) { delete static_cast<Callback*>(data); }

}  // namespace detail::app_sink

GstAppSink* as_app_sink(const Element& element) {
  return element && GST_IS_APP_SINK(element.get()) ? GST_APP_SINK(element.get()) : nullptr;
}

GstAppSrc* as_app_src(const Element& element) {
  return element && GST_IS_APP_SRC(element.get()) ? GST_APP_SRC(element.get()) : nullptr;
}

void set_new_sample_callback(GstAppSink* sink, std::function<Flow(GstAppSink&)> on_sample) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = detail::app_sink::call_new_sample;
  auto* context = new detail::app_sink::Callback(std::move(on_sample));
  gst_app_sink_set_callbacks(sink, &callbacks, context, detail::app_sink::release);
}

std::optional<Sample> pull_sample(GstAppSink& sink) {
  if (GstSample* sample = gst_app_sink_pull_sample(&sink)) {
    return Sample::adopt(sample);
  }
  return std::nullopt;
}

}  // namespace velko::gst
