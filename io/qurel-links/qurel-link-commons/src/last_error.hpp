#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace qurel::links::detail {

// The error of the system call that just failed, as the links report it.
inline boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace qurel::links::detail
