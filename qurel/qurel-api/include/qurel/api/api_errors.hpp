// The session API's error kinds, the outcomes a caller branches on, carried in a QError and
// tested with is<Kind>(); the message stays the text the operation has always given.
// Thread safety: plain value types.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qurel {

// Every operation that needs the routing face of a closed session fails with it:
// QError::of(SessionClosedError{}), whose message is "session closed".
struct SessionClosedError {};

// A get whose cancellation token was cancelled before it was issued: QError::of(QueryCancelled{}),
// whose message is "Query was cancelled". Nothing was registered or sent.
struct QueryCancelled {};

// An undeclaration or a cancellation of something the session no longer holds, undone or
// ended already: "Unable to find subscriber", "Unable to find queryable", "Unable to find
// publisher", "Unable to find MatchingListener", "Unable to find query {id}", "Unable to find
// liveliness query {id}", "Unknown prefix id: {id} for session: {node id}".
struct EntityNotFound {};

// A close that did not end within its timeout: QError::of(CloseTimedOut{}), whose message is
// "close operation timed out!". The close was cancelled at its current step; the steps already
// done stay done.
struct CloseTimedOut {};

}  // namespace qurel

template <>
struct fmt::formatter<qurel::SessionClosedError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::SessionClosedError, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("session closed", ctx);
  }
};

template <>
struct fmt::formatter<qurel::QueryCancelled> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::QueryCancelled, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("Query was cancelled", ctx);
  }
};

template <>
struct fmt::formatter<qurel::CloseTimedOut> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::CloseTimedOut, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("close operation timed out!", ctx);
  }
};
