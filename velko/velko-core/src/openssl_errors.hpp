// OpenSSL's queued errors as one text, for the sources that call OpenSSL (it stays out of public
// headers).
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace velko::core::detail {

// The queued error texts joined by "; " (and the queue emptied), or `fallback` when none.
inline std::string openssl_errors(std::string_view fallback = "unknown error") {
  std::string text;
  char buf[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace velko::core::detail
