// The core's public headers stay light: every unit of the layers above includes them, so they
// must not pull in libcurl, OpenSSL, libsodium, cpp-httplib, nlohmann's full JSON or Asio's
// io_context.
#include <velko/core/auth.hpp>
#include <velko/core/base64.hpp>
#include <velko/core/boxed_error.hpp>
#include <velko/core/config.hpp>
#include <velko/core/env.hpp>
#include <velko/core/error.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/internal/config_document.hpp>
#include <velko/core/internal/rfc3339.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/spawn_logged.hpp>
#include <velko/core/strict_json.hpp>
#include <velko/core/text.hpp>

#if defined(CURLINC_CURL_H)
#error "the core's public headers must not include libcurl"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the core's public headers must not include OpenSSL"
#endif
#if defined(sodium_H)
#error "the core's public headers must not include libsodium"
#endif
#if defined(CPPHTTPLIB_HTTPLIB_H)
#error "the core's public headers must not include cpp-httplib"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the core's public headers must include nlohmann only as json_fwd.hpp"
#endif
#if defined(BOOST_ASIO_IO_CONTEXT_HPP)
#error "the core's public headers must not include Asio's io_context"
#endif

#include <gtest/gtest.h>

namespace {

TEST(CorePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::core::Error::timeout().to_string(), "timeout");
}

}  // namespace
