// The light-headers guard of a library's public_headers_test.cpp: that test includes the
// headers it checks, then this header, then names what those headers must stay free of:
//   QUREL_LIGHT_HEADERS("the routing headers", asio_machinery | beast | openssl | ngtcp2 | lz4 | nlohmann_json);
// A heavy library is told by its include guards or version macros, read here, where this
// header is included: one that the headers before it pulled in and that the test forbids fails
// the compile with a message naming it. The test compiles on its own (no unity batch, no
// precompiled header), or something else would define the macros first. This header includes
// nothing, and the macro goes at namespace scope, once per program source.
#pragma once

namespace qurel::test_support::light_headers {

enum Heavy : unsigned {
  // Any header of Asio.
  asio = 1u << 0,
  // Asio's version header (which qurel/asio/asio.hpp does not include), io_context, co_spawn
  // or its timers: its machinery.
  asio_machinery = 1u << 1,
  asio_io_context = 1u << 2,
  // Asio's UDP socket: a link kind's machinery.
  asio_udp = 1u << 3,
  beast = 1u << 4,
  openssl = 1u << 5,
  gnutls = 1u << 6,
  ngtcp2 = 1u << 7,
  lz4 = 1u << 8,
  // Any header of nlohmann's, its forward declarations included.
  nlohmann = 1u << 9,
  // nlohmann's full JSON library; nlohmann/json_fwd.hpp defines the version macros too, so
  // the library's include guard is what tells them apart.
  nlohmann_json = 1u << 10,
  curl = 1u << 11,
  sodium = 1u << 12,
  httplib = 1u << 13,
  isal = 1u << 14,
  // Any header of the stack itself.
  qurel_stack = 1u << 15,
  // Asio's parallel group, the machinery of a wait over several operations.
  asio_parallel_group = 1u << 16,
  gstreamer = 1u << 17,
  glib = 1u << 18,
  turbojpeg = 1u << 19,
};

// The heavy libraries included before this header.
inline constexpr unsigned included = 0u
#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
                                     | asio
#endif
#if defined(BOOST_ASIO_VERSION) || defined(BOOST_ASIO_IO_CONTEXT_HPP) || defined(BOOST_ASIO_CO_SPAWN_HPP) || \
    defined(BOOST_ASIO_STEADY_TIMER_HPP)
                                     | asio_machinery
#endif
#if defined(BOOST_ASIO_IO_CONTEXT_HPP)
                                     | asio_io_context
#endif
#if defined(BOOST_ASIO_IP_UDP_HPP)
                                     | asio_udp
#endif
#if defined(BOOST_BEAST_VERSION)
                                     | beast
#endif
#if defined(OPENSSL_VERSION_NUMBER)
                                     | openssl
#endif
#if defined(GNUTLS_VERSION)
                                     | gnutls
#endif
#if defined(NGTCP2_VERSION)
                                     | ngtcp2
#endif
#if defined(LZ4_VERSION_NUMBER)
                                     | lz4
#endif
#if defined(NLOHMANN_JSON_VERSION_MAJOR) || defined(INCLUDE_NLOHMANN_JSON_FWD_HPP_)
                                     | nlohmann
#endif
#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
                                     | nlohmann_json
#endif
#if defined(CURLINC_CURL_H)
                                     | curl
#endif
#if defined(sodium_H)
                                     | sodium
#endif
#if defined(CPPHTTPLIB_HTTPLIB_H)
                                     | httplib
#endif
#if defined(_ERASURE_CODE_H_) || defined(_GF_VECT_MUL_H)
                                     | isal
#endif
#if defined(QERR)
                                     | qurel_stack
#endif
#if defined(BOOST_ASIO_EXPERIMENTAL_PARALLEL_GROUP_HPP)
                                     | asio_parallel_group
#endif
#if defined(__GST_H__)
                                     | gstreamer
#endif
#if defined(__G_LIB_H__)
                                     | glib
#endif
#if defined(__TURBOJPEG_H__)
                                     | turbojpeg
#endif
    ;

}  // namespace qurel::test_support::light_headers

// Fails the compile when the headers included before light_headers.hpp pulled in one of
// `forbidden`, the Heavy values of the libraries they must stay free of; `what` names those
// headers in the message ("the routing headers must not include Beast").
#define QUREL_LIGHT_HEADERS(what, forbidden)                                \
  namespace qurel::test_support::light_headers {                            \
  inline constexpr unsigned forbidden_here = (forbidden);                   \
  QUREL_LIGHT_HEADERS_REFUSE(what, asio, "Asio");                           \
  QUREL_LIGHT_HEADERS_REFUSE(what, asio_machinery, "Asio's machinery");     \
  QUREL_LIGHT_HEADERS_REFUSE(what, asio_io_context, "Asio's io_context");   \
  QUREL_LIGHT_HEADERS_REFUSE(what, asio_udp, "a link kind's socket");       \
  QUREL_LIGHT_HEADERS_REFUSE(what, beast, "Beast");                         \
  QUREL_LIGHT_HEADERS_REFUSE(what, openssl, "OpenSSL");                     \
  QUREL_LIGHT_HEADERS_REFUSE(what, gnutls, "GnuTLS");                       \
  QUREL_LIGHT_HEADERS_REFUSE(what, ngtcp2, "ngtcp2");                       \
  QUREL_LIGHT_HEADERS_REFUSE(what, lz4, "LZ4");                             \
  QUREL_LIGHT_HEADERS_REFUSE(what, nlohmann, "nlohmann");                   \
  QUREL_LIGHT_HEADERS_REFUSE(what, nlohmann_json, "nlohmann's JSON");       \
  QUREL_LIGHT_HEADERS_REFUSE(what, curl, "libcurl");                        \
  QUREL_LIGHT_HEADERS_REFUSE(what, sodium, "libsodium");                    \
  QUREL_LIGHT_HEADERS_REFUSE(what, httplib, "cpp-httplib");                 \
  QUREL_LIGHT_HEADERS_REFUSE(what, isal, "ISA-L");                          \
  QUREL_LIGHT_HEADERS_REFUSE(what, qurel_stack, "any header of the stack"); \
  QUREL_LIGHT_HEADERS_REFUSE(what, asio_parallel_group, "Asio's parallel group"); \
  QUREL_LIGHT_HEADERS_REFUSE(what, gstreamer, "GStreamer");                 \
  QUREL_LIGHT_HEADERS_REFUSE(what, glib, "GLib");                           \
  QUREL_LIGHT_HEADERS_REFUSE(what, turbojpeg, "turbojpeg");                 \
  }
#define QUREL_LIGHT_HEADERS_REFUSE(what, heavy, name) \
  static_assert((forbidden_here & included & (heavy)) == 0, what " must not include " name)
