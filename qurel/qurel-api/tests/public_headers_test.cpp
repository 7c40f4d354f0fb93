// The session API's widely included headers stay free of Asio's machinery, Beast, OpenSSL,
// ngtcp2, LZ4 and nlohmann's JSON (its forward declarations are allowed): the core library and
// the Python bindings include them.
#include <qurel/api/admin_space.hpp>
#include <qurel/api/api_errors.hpp>
#include <qurel/api/bytes.hpp>
#include <qurel/api/close.hpp>
#include <qurel/api/config.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/resource.hpp>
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

#if defined(BOOST_ASIO_IO_CONTEXT_HPP)
#error "the session API headers must not include Asio's io_context"
#endif
#if defined(BOOST_BEAST_VERSION)
#error "the session API headers must not include Beast"
#endif
#if defined(OPENSSL_VERSION_NUMBER)
#error "the session API headers must not include OpenSSL"
#endif
#if defined(NGTCP2_VERSION)
#error "the session API headers must not include ngtcp2"
#endif
#if defined(LZ4_VERSION_NUMBER)
#error "the session API headers must not include LZ4"
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "the session API headers must not include nlohmann's JSON"
#endif

#include <gtest/gtest.h>

namespace {

TEST(ApiPublicHeaders, CompileWithoutHeavyLibraries) {
  auto [callback, handler] = qurel::into_handler<int>(qurel::FifoChannel{2});
  callback.call(1);
  EXPECT_EQ(handler.try_recv()->value(), 1);
}

}  // namespace
