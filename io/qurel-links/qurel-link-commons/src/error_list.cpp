#include <qurel/links/error_list.hpp>

namespace qurel::links {

std::string error_list(const std::vector<QError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += (i == 0 ? "" : ", ") + errors[i].to_string();
  }
  return out + "]";
}

}  // namespace qurel::links
