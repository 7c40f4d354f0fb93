// DSCP marking of IP sockets: parse_dscp reads the "dscp" setting of an endpoint's config
// part; set_dscp writes the value as the IPv4 type-of-service byte or the IPv6 traffic
// class. The value is written as given: code point 46 is configured as 184 (46 << 2).
// Thread safety: free functions of immutable inputs.
#pragma once

#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace qurel::links {

// The "dscp" value of `config`: its "|"-separated parts ORed together, each an unsigned
// 32-bit number ("0x"/"0X" hexadecimal, "0b"/"0B" binary, else decimal; one "+" before the
// digits allowed); nothing when the key is absent. Error: "Unknown DSCP argument: {}" with the whole value as written.
QResult<std::optional<std::uint32_t>> parse_dscp(const protocol::Parameters& config);

// IPV6_TCLASS when `addr` is IPv6, IP_TOS otherwise (the socket's own family is not looked
// at). Returns the system error.
std::error_code set_dscp_fd(int fd, const SocketAddr& addr, std::uint32_t dscp);

// The same for any socket that exposes its descriptor.
template <class Socket>
std::error_code set_dscp(Socket& socket, const SocketAddr& addr, std::uint32_t dscp) {
  return set_dscp_fd(socket.native_handle(), addr, dscp);
}

}  // namespace qurel::links
