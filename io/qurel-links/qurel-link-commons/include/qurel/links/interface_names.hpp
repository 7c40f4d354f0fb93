// get_ip_interface_names: the names of the local network interfaces that hold the IP address
// of a socket address. A failed lookup is logged at debug level and gives an empty list.
// Thread safety: may be called from any thread.
#pragma once

#include <qurel/links/socket_addr.hpp>

#include <string>
#include <vector>

namespace qurel::links {

std::vector<std::string> get_ip_interface_names(const SocketAddr& addr);

}  // namespace qurel::links
