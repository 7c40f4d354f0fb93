// The kinds of link errors a caller branches on. Each is the kind of a QError (QError::of,
// is<T>()) whose message stays the text the operation has always given.
// Thread safety: plain value types and free functions.
#pragma once

#include <qurel/links/link_kind.hpp>
#include <qurel/result/result.hpp>

#include <algorithm>
#include <source_location>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace qurel::links {

// del_listener: no listener is registered under the endpoint's address or path.
struct ListenerNotFound {};

// new_listener: another socket holds the address or path.
struct AddressInUse {};

// The registry: the kind has a row, but its links are not built ("The {kind} links are not
// available yet").
struct LinkKindNotAvailable {
  LinkKind kind;
};

// Whether a failed bind or listen means that another socket holds the address (Asio's codes
// convert to std::error_code).
bool is_address_in_use(const std::error_code& ec);

// An error with `message`, of kind `Kind` when `applies`: a manager that words an inner
// failure its own way keeps the kind.
template <class Kind>
QError error_of_kind_if(bool applies, std::string message,
                        std::source_location where = std::source_location::current()) {
  return applies ? QError::of(Kind{}, std::move(message), where) : QError(std::move(message), where);
}

// Of the errors a manager collected over several addresses: whether any / every one (none
// counts as every) is of kind `Kind`.
template <class Kind>
bool any_of_kind(std::span<const QError> errors) {
  return std::ranges::any_of(errors, [](const QError& error) { return error.is<Kind>(); });
}
template <class Kind>
bool all_of_kind(std::span<const QError> errors) {
  return std::ranges::all_of(errors, [](const QError& error) { return error.is<Kind>(); });
}

}  // namespace qurel::links
