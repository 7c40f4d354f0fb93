// The debug forms this link kind writes into its log lines and error texts.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace qurel::links::unixsock_detail {

// "Ok(())" or "Err({system error})".
std::string result_debug(const boost::system::error_code& ec);

// A socket's own address: "\"/path\" (pathname)", "\"name\" (abstract)" or "(unnamed)".
std::string address_debug(const boost::asio::local::stream_protocol::endpoint& address);

// The filesystem path a socket is bound to; empty when it is unnamed or abstract.
std::string bound_path(const boost::asio::local::stream_protocol::endpoint& address);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace qurel::links::unixsock_detail
