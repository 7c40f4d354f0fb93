#include <velko/rt/panic_text.hpp>

#include <stdexcept>

namespace velko::rt {

std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

}  // namespace velko::rt
