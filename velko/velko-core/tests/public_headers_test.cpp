// The core's public headers stay light: every unit of the layers above includes them, so they
// must not pull in libcurl, OpenSSL, libsodium, cpp-httplib, nlohmann's full JSON or Asio's
// io_context.
#include <velko/core/auth.hpp>
#include <velko/core/base64.hpp>
#include <velko/core/boxed_error.hpp>
#include <velko/core/config.hpp>
#include <velko/core/control.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/e2e_handshake.hpp>
#include <velko/core/env.hpp>
#include <velko/core/error.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/internal/config_document.hpp>
#include <velko/core/internal/global_time_syncs.hpp>
#include <velko/core/internal/rfc3339.hpp>
#include <velko/core/internal/sync_core.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/router_select.hpp>
#include <velko/core/session.hpp>
#include <velko/core/spawn_logged.hpp>
#include <velko/core/state.hpp>
#include <velko/core/task_runner.hpp>
#include <velko/core/strict_json.hpp>
#include <velko/core/text.hpp>
#include <velko/core/time_sync.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the core's public headers", curl | openssl | sodium | httplib | nlohmann_json | asio_io_context);

#include <gtest/gtest.h>

namespace {

TEST(CorePublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::core::Error::timeout().to_string(), "timeout");
}

}  // namespace
