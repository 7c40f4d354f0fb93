#include <qurel/links/interface_names.hpp>
#include <qurel/links/net.hpp>
#include <qurel/log/log.hpp>

#include <fmt/ranges.h>

namespace qurel::links {

std::vector<std::string> get_ip_interface_names(const SocketAddr& addr) {
  QResult<std::vector<std::string>> names = net::get_interface_names_by_addr(addr.ip);
  if (!names) {
    QLOG(debug, "qurel::links", "get_interface_names for {} failed: {}", ip_to_string(addr.ip), names.error());
    return {};
  }
  QLOG(trace, "qurel::links", "get_interface_names for {}: {}", ip_to_string(addr.ip), *names);
  return std::move(*names);
}

}  // namespace qurel::links
