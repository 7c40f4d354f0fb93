// The session API's surface: every header an application, the core library and the Python
// bindings may include (every header outside internal/; CMake refuses a configuration where one
// is missing here). They stay free of the library's access to its own state (internal/: this
// test is compiled with a stand-in that fails the build) and of Asio's io_context, Beast,
// OpenSSL, ngtcp2, LZ4 and nlohmann's JSON (its forward declarations are allowed).
#include <qurel/api/admin_space.hpp>
#include <qurel/api/api_errors.hpp>
#include <qurel/api/bytes.hpp>
#include <qurel/api/close.hpp>
#include <qurel/api/config.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/entity_handle.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/api/info.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/sample_kind.hpp>
#include <qurel/api/selector.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/cancellation.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/sync_group.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the session API headers", asio_io_context | beast | openssl | ngtcp2 | lz4 | nlohmann_json);

#include <gtest/gtest.h>

namespace {

TEST(ApiPublicHeaders, CompileWithoutHeavyLibraries) {
  auto [callback, handler] = qurel::into_handler<int>(qurel::FifoChannel{2});
  callback.call(1);
  EXPECT_EQ(handler.try_recv()->value(), 1);
}

}  // namespace
