// ConfigurationInspector: renders the settings of one link kind, read from its section of
// the link configuration, as a link-config string (key=value items joined by ";"). Each kind
// names the section record it reads.
// Thread safety: implementations are stateless.
#pragma once

#include <qurel/result/result.hpp>

#include <string>

namespace qurel::links {

template <class Section>
class ConfigurationInspector {
 public:
  virtual ~ConfigurationInspector() = default;
  virtual QResult<std::string> inspect_config(const Section& section) const = 0;
};

}  // namespace qurel::links
