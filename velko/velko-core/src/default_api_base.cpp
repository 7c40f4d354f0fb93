#include <velko/core/http_client.hpp>

namespace velko::core::auth {

const std::string_view DEFAULT_API_BASE = VELKO_DEFAULT_API_BASE;

}  // namespace velko::core::auth
