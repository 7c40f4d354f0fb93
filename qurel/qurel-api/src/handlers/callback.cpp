#include <qurel/api/handlers/callback.hpp>

#include <qurel/log/log.hpp>

#include <exception>
#include <stdexcept>

namespace qurel::detail {

void report_callback_failure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    QLOG(error, "qurel::api::handlers::callback", "error={}", e.what());
  } catch (...) {
    QLOG(error, "qurel::api::handlers::callback", "error=unknown exception");
  }
}

}  // namespace qurel::detail
