#include <qurel/links/tcp/tcp_configurator.hpp>
#include <qurel/protocol/parameters.hpp>

#include <fmt/format.h>

#include <vector>

namespace qurel::links {

QResult<std::string> TcpConfigurator::inspect_config(const config::TcpConf& section) const {
  std::vector<std::string> values;
  std::vector<protocol::ParameterEntry> entries;
  values.reserve(2);
  if (section.so_rcvbuf) {
    values.push_back(fmt::format("{}", *section.so_rcvbuf));
    entries.emplace_back("so_rcvbuf", values.back());
  }
  if (section.so_sndbuf) {
    values.push_back(fmt::format("{}", *section.so_sndbuf));
    entries.emplace_back("so_sndbuf", values.back());
  }
  return protocol::parameters::from_iter(entries);
}

}  // namespace qurel::links
