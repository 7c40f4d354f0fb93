// close_inner: how a runtime shuts down, run by the session layer when the session that owns
// the runtime closes (bounded by its own close timeout). In this order, each step awaited:
// the runtime's tasks (its token cancelled, every tracked task awaited, however long), the
// transport manager (listeners, transports, multicast, its own tasks), the handler list,
// then the routing tables (root resource closed, every face removed). A second call does
// nothing. It never fails.
// Only the session's close code includes this header.
// Cancellation: none once started; it runs to completion.
#pragma once

#include <qurel/net/runtime/runtime.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::net::runtime {

asio::awaitable<void> close_inner(const Runtime& runtime);

}  // namespace qurel::net::runtime
