// The alias qurel::asio for boost::asio and nothing else: for headers that only name Asio
// types (with <boost/asio/ts/netfwd.hpp> for addresses, endpoints and sockets). Code that runs
// Asio includes qurel/asio/asio.hpp.
#pragma once

namespace boost::asio {}

namespace qurel {
namespace asio = boost::asio;
}  // namespace qurel
