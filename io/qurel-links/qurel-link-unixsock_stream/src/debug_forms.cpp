#include "debug_forms.hpp"

#include <qurel/config/describe.hpp>
#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

namespace qurel::links::unixsock_detail {

std::string result_debug(const boost::system::error_code& ec) {
  return ec ? fmt::format("Err({})", ec.message()) : std::string("Ok(())");
}

std::string address_debug(const boost::asio::local::stream_protocol::endpoint& address) {
  const std::string path = address.path();
  if (path.empty()) {
    return "(unnamed)";
  }
  if (path.front() == '\0') {
    return config::debug_quote(std::string_view(path).substr(1)) + " (abstract)";
  }
  return config::debug_quote(path) + " (pathname)";
}

std::string bound_path(const boost::asio::local::stream_protocol::endpoint& address) {
  std::string path = address.path();
  if (!path.empty() && path.front() == '\0') {
    path.clear();
  }
  return path;
}

bool is_utf8(std::string_view text) {
  return protocol::is_valid_utf8(text);
}

}  // namespace qurel::links::unixsock_detail
