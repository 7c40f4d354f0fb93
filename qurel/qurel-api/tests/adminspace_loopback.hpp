// What the admin space's loopback tests share: nodes opened in this process and started by
// hand (a listener on 127.0.0.1, or one transport to another node), the test plug-in
// libraries, and a get whose replies are collected unconsolidated.
#pragma once

#include <qurel/api/query.hpp>
#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel::test {

// The test plug-in library of a variant ("good", "starterr", "throws").
inline std::string plugin_library(std::string_view variant) {
  return std::string(QUREL_TEST_PLUGIN_DIR "/" QUREL_MODULE_PREFIX "qurel_plugin_") + std::string(variant) +
         QUREL_MODULE_SUFFIX;
}

// A node of role `mode` with its admin space on, no scouting and no shared memory; `extra`
// adds settings and `transport` settings of the transport section (JSON5 members, each with
// its leading comma).
inline config::Config admin_node_config(std::string_view mode, std::string_view extra = "",
                                        std::string_view transport = "") {
  QResult<config::Config> c = config::Config::from_json5(
      fmt::format("{{mode: '{}', adminspace: {{enabled: true}}, scouting: {{multicast: {{enabled: false}}}}, "
                  "transport: {{shared_memory: {{enabled: false}}{}}}{}}}",
                  mode, transport, extra));
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(config::Config{});
}

// The same node without an admin space.
inline config::Config plain_node_config(std::string_view mode) {
  config::Config c = admin_node_config(mode);
  c.adminspace.enabled = false;
  return c;
}

// A node of `config` listening on each of `endpoints`; the locators it got, in order, go to
// `where`.
inline QResult<Session> open_listening(config::Config config, std::vector<std::string> endpoints,
                                       std::shared_ptr<std::vector<protocol::Locator>> where) {
  return open(std::move(config), [endpoints, where](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
    for (const std::string& text : endpoints) {
      QResult<protocol::EndPoint> endpoint = protocol::EndPoint::from_str(text);
      if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
      auto locator = co_await net::runtime::manager(rt).add_listener(*endpoint);
      if (!locator) co_return std::unexpected(std::move(locator.error()));
      where->push_back(*locator);
    }
    co_return QResult<void>{};
  });
}

// A node of `config` with one transport to `to` (a locator text, with a "#" part if needed).
inline QResult<Session> open_connected(config::Config config, std::string to) {
  return open(std::move(config), [to](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
    QResult<protocol::EndPoint> endpoint = protocol::EndPoint::from_str(to);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    auto opened = co_await net::runtime::manager(rt).open_transport_unicast(*endpoint);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return QResult<void>{};
  });
}

// The node's runtime, as the admin space sees it (each test session opens one of its own).
inline net::runtime::Runtime node_of(const Session& s) {
  return net::runtime::as_runtime(SessionAccess::inner(s)->runtime).value();
}

inline std::string admin_root(const Session& s) { return fmt::format("@/{}/{}", s.qid(), node_of(s)->whatami()); }

struct AdminReply {
  std::string key;
  std::string payload;
  Encoding encoding;
};

struct AdminAnswer {
  std::vector<AdminReply> replies;
  // Error replies (none expected from the admin space).
  std::size_t errors = 0;
  bool ended = false;
};

// The replies of one get on `selector` from `s`, every one of them (no consolidation), in the
// order they came, once the get has ended.
inline AdminAnswer admin_get(const Session& s, const std::string& selector) {
  QResult<FifoChannelHandler<Reply>> rx =
      s.get(selector).consolidation(QueryConsolidation{ConsolidationMode::None}).wait();
  EXPECT_TRUE(rx.has_value()) << selector;
  AdminAnswer out;
  if (!rx) return out;
  Drained drained = drain(*rx);
  out.ended = drained.ended;
  for (const Reply& r : drained.replies) {
    if (const Sample* sample = r.ok()) {
      out.replies.push_back({sample->key_expr.to_string(), text_of(sample->payload), sample->encoding});
    } else {
      ++out.errors;
    }
  }
  return out;
}

// Repeats `probe` until it gives true; false after 20 s.
template <class F>
bool eventually(F probe) {
  return test_support::eventually(probe, std::chrono::seconds(20));
}

inline std::optional<Session> unwrap(QResult<Session> s) {
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// A router R of `extra` settings listening on loopback TCP, and a client C connected to it,
// with no admin space of its own (whose declarations would be listed too).
struct RouterWithClient {
  explicit RouterWithClient(std::string_view extra = "") {
    router = unwrap(open_listening(admin_node_config("router", extra), {"tcp/127.0.0.1:0"}, listening));
    if (!router) return;
    client = unwrap(open_connected(plain_node_config("client"), std::string(listening->at(0).as_str())));
    if (!client) return;
    // The router lists the client's transport once its side of the handshake is done.
    EXPECT_TRUE(eventually(
        [&] { return net::runtime::manager(node_of(*router)).get_transports_unicast_blocking().size() == 1; }));
  }

  std::string root() const { return admin_root(*router); }

  std::shared_ptr<std::vector<protocol::Locator>> listening = std::make_shared<std::vector<protocol::Locator>>();
  std::optional<Session> router;
  std::optional<Session> client;
};

// The text one gzip member holds; the test fails on anything but one whole, valid member.
inline std::string gunzip(std::string_view member) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(4096, '\0');
  // zlib's input pointer is not const; inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the member";
  out.erase(stream.total_out);
  inflateEnd(&stream);
  return out;
}

}  // namespace qurel::test
