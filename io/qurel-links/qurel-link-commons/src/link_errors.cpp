#include <qurel/links/link_errors.hpp>

namespace qurel::links {

bool is_address_in_use(const std::error_code& ec) { return ec == std::errc::address_in_use; }

}  // namespace qurel::links
