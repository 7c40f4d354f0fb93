#include <velko/gst/bus.hpp>

#include <qurel/log/log.hpp>

#include <gst/gst.h>

#include <exception>

namespace velko::gst {

namespace detail::bus {

GstMessageType to_gst(unsigned mask) {
  if (mask == kMessageAny || (mask & kMessageOther) != 0) {
    return GST_MESSAGE_ANY;
  }
  unsigned types = 0;
  if ((mask & kMessageError) != 0) {
    types |= GST_MESSAGE_ERROR;
  }
  if ((mask & kMessageWarning) != 0) {
    types |= GST_MESSAGE_WARNING;
  }
  if ((mask & kMessageEos) != 0) {
    types |= GST_MESSAGE_EOS;
  }
  if ((mask & kMessageStateChanged) != 0) {
    types |= GST_MESSAGE_STATE_CHANGED;
  }
  return static_cast<GstMessageType>(types);
}

std::optional<std::string> owned_text(gchar* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  std::string out = text;
  g_free(text);
  return out;
}

GstBusSyncReply call_handler(GstBus*, GstMessage* message, gpointer data) {
  auto& handler = *static_cast<std::function<BusReply(GstMessage&)>*>(data);
  try {
    return handler(*message) == BusReply::pass ? GST_BUS_PASS : GST_BUS_DROP;
  } catch (...) {
    QLOG(error, "velko_network::gst", "A bus handler threw; its message is dropped");
    return GST_BUS_DROP;
  }
}

void release_handler(gpointer data) { delete static_cast<std::function<BusReply(GstMessage&)>*>(data); }

}  // namespace detail::bus

MessageKind kind_of(const Message& message) {
  switch (GST_MESSAGE_TYPE(message.get())) {
    case GST_MESSAGE_ERROR:
      return kMessageError;
    case GST_MESSAGE_WARNING:
      return kMessageWarning;
    case GST_MESSAGE_EOS:
      return kMessageEos;
    case GST_MESSAGE_STATE_CHANGED:
      return kMessageStateChanged;
    default:
      return kMessageOther;
  }
}

std::optional<Message> pop(const Bus& bus) {
  if (!bus) {
    return std::nullopt;
  }
  if (GstMessage* message = gst_bus_pop(bus.get())) {
    return Message::adopt(message);
  }
  return std::nullopt;
}

std::optional<Message> timed_pop(const Bus& bus, std::chrono::nanoseconds timeout, unsigned mask) {
  if (!bus) {
    return std::nullopt;
  }
  auto wait = static_cast<GstClockTime>(std::max<std::chrono::nanoseconds::rep>(timeout.count(), 0));
  if (GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), wait, detail::bus::to_gst(mask))) {
    return Message::adopt(message);
  }
  return std::nullopt;
}

std::optional<BusProblem> problem_of(const Message& message) {
  GstMessage* raw = message.get();
  if (raw == nullptr) {
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* debug = nullptr;
  BusProblem problem;
  if (GST_MESSAGE_TYPE(raw) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(raw, &error, &debug);
    problem.is_error = true;
  } else if (GST_MESSAGE_TYPE(raw) == GST_MESSAGE_WARNING) {
    gst_message_parse_warning(raw, &error, &debug);
  } else {
    return std::nullopt;
  }
  if (GST_MESSAGE_SRC(raw) != nullptr) {
    problem.source_path = detail::bus::owned_text(gst_object_get_path_string(GST_MESSAGE_SRC(raw)));
  }
  problem.message = error != nullptr ? error->message : "";
  problem.debug = detail::bus::owned_text(debug);
  if (error != nullptr) {
    g_error_free(error);
  }
  return problem;
}

std::string to_string(const BusProblem& problem) {
  std::string text = fmt::format("{}: {}", problem.source_path.value_or("unknown element"), problem.message);
  if (problem.debug) {
    text += fmt::format(" ({})", *problem.debug);
  }
  return text;
}

void set_sync_handler(const Bus& bus, std::function<BusReply(GstMessage&)> handler) {
  if (!bus) {
    return;
  }
  if (!handler) {
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    return;
  }
  auto* context = new std::function<BusReply(GstMessage&)>(std::move(handler));
  gst_bus_set_sync_handler(bus.get(), detail::bus::call_handler, context, detail::bus::release_handler);
}

}  // namespace velko::gst
