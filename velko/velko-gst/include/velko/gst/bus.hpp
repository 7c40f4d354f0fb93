// Bus helpers: popping messages, reading errors and warnings, and synchronous handlers that
// own their context.
// Thread safety: any thread; a sync handler runs on the thread that posts the message (often a
// streaming thread) and must not wait for that thread.
#pragma once

#include <velko/gst/handle.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velko::gst {

// The message kinds the helpers tell apart; a mask of them filters a pop.
enum MessageKind : unsigned {
  kMessageError = 1u << 0,
  kMessageWarning = 1u << 1,
  kMessageEos = 1u << 2,
  kMessageStateChanged = 1u << 3,
  kMessageOther = 1u << 4,
  kMessageAny = ~0u,
};

MessageKind kind_of(const Message& message);

// The next message, without waiting; nothing when the bus is empty (or the handle is).
std::optional<Message> pop(const Bus& bus);
// The next message of the kinds in `mask`, waiting at most `timeout`; nothing when none came.
// Messages of other kinds popped meanwhile are dropped.
std::optional<Message> timed_pop(const Bus& bus, std::chrono::nanoseconds timeout, unsigned mask = kMessageAny);

// What an error or warning message carries.
struct BusProblem {
  bool is_error = false;
  // The path of the posting element ("/GstPipeline:pipeline0/GstFakeSink:sink"), when known.
  std::optional<std::string> source_path;
  std::string message;
  std::optional<std::string> debug;
};

// The problem an error or warning message carries; nothing for other messages.
std::optional<BusProblem> problem_of(const Message& message);

// "{path}: {message} ({debug})"; "unknown element" for a missing path, and no " ({debug})"
// without a debug text.
std::string to_string(const BusProblem& problem);

enum class BusReply { pass, drop };

// Installs `handler` as the bus's synchronous handler (replacing any earlier one; an empty
// function removes it). The handler and what it captures are released exactly once, when
// GStreamer drops the registration: the handler is replaced or the bus is finalised. `pass`
// queues the message on the bus, `drop` releases it. An exception escaping the handler is
// logged and the message dropped.
void set_sync_handler(const Bus& bus, std::function<BusReply(GstMessage&)> handler);

}  // namespace velko::gst
