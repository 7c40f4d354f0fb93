// Small calls the core session's tests share: the connection of an organisation (acme unless
// named), an awaitable run to its end from the test thread on the Net runtime, and a result as
// text ("ok" or the error's display text).
// Thread safety: plain functions; run blocks the calling thread, never one of the runtime's.
#pragma once

#include <velko/core/auth.hpp>
#include <velko/core/error.hpp>

#include <qurel/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace velko::core::test_support {

inline auth::ConnectionInfo org_info(std::string org = "acme") {
  auth::ConnectionInfo info;
  info.org = std::move(org);
  return info;
}

template <class T>
T run(qurel::asio::awaitable<T> task) {
  return qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, std::move(task));
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

}  // namespace velko::core::test_support
