// Configuration writes through the node admin space: a router with its admin space and the test
// plug-ins, written to by its own session (through routing to the admin subscriber) and, for
// what a session cannot send, by pushes straight into the admin face.
#include <qurel/api/publication.hpp>
#include <qurel/api/session.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adminspace/adminspace.hpp"
#include "session_inner.hpp"

namespace qurel::adminspace_config_test {
namespace {

using adminspace::AdminSpace;
using namespace std::chrono_literals;

std::string library(std::string_view variant) {
  return QUREL_TEST_PLUGIN_DIR "/" QUREL_MODULE_PREFIX "qurel_plugin_" + std::string(variant) + QUREL_MODULE_SUFFIX;
}

// Trace lines of the admin space are captured while it lives.
struct TraceAdminSpace {
  TraceAdminSpace() { log::set_filter("info,qurel::net::runtime::adminspace=trace"); }
  ~TraceAdminSpace() { log::reload_filter_from_env(); }
};

// A router whose admin space may be written when `write`, with the plug-ins: `good` (accepts
// every change), `picky` (refuses every change), `swap` (stores its own section instead) and
// `lazy` (declared, never loaded).
struct Router {
  explicit Router(bool write) {
    const std::string good = library("good");
    QResult<Session> s = open(
        config::Config::from_json5(fmt::format(
            "{{mode: 'router', scouting: {{multicast: {{enabled: false}}}}, transport: {{shared_memory: {{enabled: "
            "false}}}}, adminspace: {{enabled: true, permissions: {{write: {}}}}}, plugins: {{good: {{__path__: '{}'}}, "
            "picky: {{__path__: '{}', validate: 'refuse'}}, swap: {{__path__: '{}', validate: 'replace'}}, "
            "lazy: {{__path__: '/nonexistent/libqurel_plugin_lazy.so'}}}}}}",
            write, good, good, good))
            .value(),
        [](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> { co_return QResult<void>{}; });
    EXPECT_TRUE(s.has_value()) << s.error();
    if (!s) return;
    session.emplace(std::move(*s));
    changes.emplace(live().subscribe());
    root = fmt::format("@/{}/router", runtime()->qid());
  }

  const net::runtime::Runtime& runtime() const { return *SessionAccess::inner(*session)->owned_runtime; }
  net::runtime::LiveConfig live() const { return net::runtime::live_config(runtime()); }
  std::shared_ptr<AdminSpace> admin_space() const {
    return std::dynamic_pointer_cast<AdminSpace>((*live().lock())->plugins.validator());
  }
  std::optional<std::string> value(std::string_view path) const {
    QResult<std::string> got = live().get(path);
    if (!got) return std::nullopt;
    return *got;
  }

  void put(const std::string& key, std::string payload) const {
    ASSERT_TRUE(session->put(KeyExpr::try_from(key), QBytes(std::move(payload))).wait().has_value());
  }
  void del(const std::string& key) const { ASSERT_TRUE(session->delete_(KeyExpr::try_from(key)).wait().has_value()); }
  // A delete as routing hands it to the admin face, on a key a session could not send.
  void push_delete(const std::string& key) const {
    message::Push msg(message::WireExpr::from_key(key), message::QoSType::default_qos(), std::nullopt,
                      message::NodeIdType{0}, message::Del{});
    admin_space()->send_push_consume(msg, protocol::Reliability::Reliable, true);
  }

  // The next changed key (nothing within 20 s: none).
  std::optional<std::string> next_change() const {
    std::optional<config::ChangedKey> key = changes->recv_for(20s);
    if (!key) return std::nullopt;
    return **key;
  }
  // Writes a marker through the admin space and returns the keys notified before it: the
  // writes made before the marker have all been handled by then.
  std::vector<std::string> changes_until_marker() {
    put(root + "/config/plugins/good/marker", std::to_string(++markers));
    std::vector<std::string> seen;
    for (;;) {
      std::optional<std::string> key = next_change();
      if (!key || *key == "plugins/good/marker") return seen;
      seen.push_back(*key);
    }
  }

  std::optional<Session> session;
  std::optional<config::KeyReceiver> changes;
  std::string root;
  int markers = 0;
};

TEST(AdminSpaceConfigWrites, PutsAreStoredCheckedByTheirPluginAndNotified) {
  TraceAdminSpace trace;
  log::CaptureSink sink;
  Router node(true);
  ASSERT_TRUE(node.session);
  const std::string config = node.root + "/config/";
  const std::string prefix = "@/" + fmt::format("{}", node.runtime()->qid()) + "/router/config/";

  node.put(config + "plugins/good/x", "42");
  EXPECT_EQ(node.next_change(), "plugins/good/x");
  EXPECT_EQ(node.value("plugins/good/x"), "42");
  EXPECT_TRUE(sink.contains("Insert conf value " + prefix + "plugins/good/x : 42"));

  // The running plug-in stores its own section instead.
  node.put(config + "plugins/swap/x", "{a: 1}");
  EXPECT_EQ(node.next_change(), "plugins/swap/x");
  EXPECT_EQ(node.value("plugins/swap"), R"({"replaced":true,"validate":"replace"})");

  // A plug-in that is declared but not running cannot refuse.
  node.put(config + "plugins/lazy/x", "5");
  EXPECT_EQ(node.next_change(), "plugins/lazy/x");
  EXPECT_EQ(node.value("plugins/lazy/x"), "5");
  EXPECT_TRUE(sink.contains("Plugin `lazy` is not started"));

  // Refused, each with one error line, and nothing changes: by the plug-in, by the live
  // configuration (outside "plugins/"), by the JSON5 parser, and bytes that are not text.
  node.put(config + "plugins/picky/x", "1");
  node.put(config + "mode", "'client'");
  node.put(config + "plugins/good/x", "{oops");
  node.put(config + "plugins/good/y", std::string("4\xFF", 2));
  // A value under a "private" member is never logged.
  node.put(config + "plugins/picky/private/pw", "'s3cret'");
  // Another node's id, or "*" for it, is no key of this node's configuration.
  node.put("@/*/router/config/plugins/good/z", "1");
  node.put("@/00/router/config/plugins/good/z", "1");
  EXPECT_TRUE(node.changes_until_marker().empty());
  EXPECT_FALSE(node.value("plugins/picky/x"));
  EXPECT_EQ(node.value("plugins/good/x"), "42");
  EXPECT_FALSE(node.value("plugins/good/y"));
  EXPECT_FALSE(node.value("plugins/good/z"));
  EXPECT_EQ(node.value("mode"), "\"router\"");

  // The plug-in's refusal text, as the configuration reports it.
  EXPECT_TRUE(sink.contains("Error inserting conf value " + prefix + "plugins/picky/x : 1 - String(\"refused at x after "));
  EXPECT_TRUE(sink.contains("Error inserting conf value " + prefix +
                            "mode : 'client' - Error inserting conf value mode : updating config is only supported "
                            "for keys starting with `plugins/`"));
  EXPECT_TRUE(sink.contains("Error inserting conf value " + prefix + "plugins/good/x : {oops - "));
  EXPECT_TRUE(sink.contains("Received non utf8 conf value on " + prefix +
                            "plugins/good/y : invalid utf-8 sequence at byte 1"));
  EXPECT_TRUE(sink.contains("Insert conf value " + prefix + "plugins/picky/private/pw : ***"));
  EXPECT_TRUE(sink.contains("Error inserting conf value " + prefix + "plugins/picky/private/pw : *** - String(\"refused at "));
  EXPECT_FALSE(sink.contains("s3cret"));
  EXPECT_FALSE(sink.contains("plugins/good/z :"));
}

TEST(AdminSpaceConfigWrites, DeletesRemovePluginValuesOnly) {
  TraceAdminSpace trace;
  log::CaptureSink sink;
  Router node(true);
  ASSERT_TRUE(node.session);
  const std::string config = node.root + "/config/";
  node.put(config + "plugins/good/x", "1");
  node.put(config + "plugins/good/y", "2");
  EXPECT_EQ(node.changes_until_marker(), (std::vector<std::string>{"plugins/good/x", "plugins/good/y"}));

  node.del(config + "plugins/good/x");
  EXPECT_EQ(node.next_change(), "plugins/good/x");
  EXPECT_FALSE(node.value("plugins/good/x"));

  // One leading "/" is dropped for the removal; subscribers learn the path as written.
  node.push_delete(config + "/plugins/good/y");
  EXPECT_EQ(node.next_change(), "/plugins/good/y");
  EXPECT_FALSE(node.value("plugins/good/y"));
  EXPECT_TRUE(sink.contains("Deleting conf value /" + config + "/plugins/good/y"));

  // Refused: outside "plugins/", and by the running plug-in.
  node.push_delete(config + "mode");
  EXPECT_TRUE(sink.contains("Error deleting conf value 0:" + config +
                            "mode : Removal of values from Config is only supported for keys starting with `plugins/`"));
  node.del(config + "plugins/picky/__path__");
  EXPECT_TRUE(node.changes_until_marker().empty());
  EXPECT_TRUE(sink.contains("plugins/picky/__path__ : refused at __path__ after "));
  EXPECT_TRUE(node.value("plugins/picky/__path__"));
  EXPECT_EQ(node.value("mode"), "\"router\"");
}

TEST(AdminSpaceConfigWrites, WithoutWritePermissionNothingChanges) {
  log::CaptureSink sink;
  Router node(false);
  ASSERT_TRUE(node.session);
  const std::string key = node.root + "/config/plugins/good/x";
  node.put(key, "1");
  node.del(key);
  const std::string refusal = "' but adminspace.permissions.write=false in configuration";
  // Each refusal is one line naming the key, puts and deletes alike.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto refusals = [&] {
    std::size_t n = 0;
    for (const log::CapturedLine& line : sink.lines()) {
      if (line.text.find("Received PUT on '") != std::string::npos && line.text.find(key + refusal) != std::string::npos)
        ++n;
    }
    return n;
  };
  while (refusals() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(refusals(), 2u);
  EXPECT_FALSE(node.value("plugins/good/x"));
  EXPECT_FALSE(node.changes->try_recv());
}

}  // namespace
}  // namespace qurel::adminspace_config_test
