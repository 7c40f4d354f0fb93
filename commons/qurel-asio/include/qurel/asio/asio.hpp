// The Boost.Asio pieces the stack's asynchronous code uses: awaitables, co_spawn, strands,
// timers. Link qurel-asio to use it; Asio's compiled code lives in that one library.
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
