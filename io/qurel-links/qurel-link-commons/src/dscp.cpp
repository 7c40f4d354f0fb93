#include <qurel/links/dscp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace qurel::links {

std::optional<std::uint32_t> parse_int(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) {
      return std::nullopt;
    }
    value = value * base + digit;
    if (value > 0xffffffffULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

QResult<std::optional<std::uint32_t>> parse_dscp(const protocol::Parameters& config) {
  const std::optional<std::string_view> value = config.get("dscp");
  if (!value) {
    return std::optional<std::uint32_t>{};
  }
  std::uint32_t dscp = 0;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::optional<std::uint32_t> part = parse_int(rest.substr(0, bar));
    if (!part) {
      return std::unexpected(QERR("Unknown DSCP argument: {}", *value));
    }
    dscp |= *part;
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
