#include <qurel/links/dscp.hpp>
#include <qurel/protocol/parse_integer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace qurel::links {

namespace {

// One "|"-separated part: the value as written, in any base the prefix selects.
constexpr protocol::IntegerRule kDscpPart{.max = 0xffffffff, .base = protocol::IntegerBase::Prefixed};

}  // namespace

QResult<std::optional<std::uint32_t>> parse_dscp(const protocol::Parameters& config) {
  const std::optional<std::string_view> value = config.get("dscp");
  if (!value) {
    return std::optional<std::uint32_t>{};
  }
  std::uint32_t dscp = 0;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const QResult<std::uint64_t> part = protocol::parse_integer(rest.substr(0, bar), kDscpPart);
    if (!part) {
      return std::unexpected(QERR("Unknown DSCP argument: {}", *value));
    }
    dscp |= static_cast<std::uint32_t>(*part);
    if (bar == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(bar + 1);
  }
  return std::optional<std::uint32_t>(dscp);
}

std::error_code set_dscp_fd(int fd, const SocketAddr& addr, std::uint32_t dscp) {
  const int value = static_cast<int>(dscp);
  const int rc = addr.is_ipv6() ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value)
                                : ::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
  if (rc != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace qurel::links
