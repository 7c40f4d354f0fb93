// panic_text: what a thread body or a task that caught everything reports of the exception: the
// what() of a std::exception, else "non-string panic payload".
// Thread safety: a pure function.
#pragma once

#include <exception>
#include <string>

namespace velko::rt {

// `failure` must hold an exception.
std::string panic_text(std::exception_ptr failure);

}  // namespace velko::rt
