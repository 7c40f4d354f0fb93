// The node admin space's dispatch: queries pushed straight into an admin space over a real
// runtime (recording handlers, a recording face for the exact messages), then a router's admin
// space queried from a client over TCP loopback.
#include <qurel/api/query.hpp>
#include <qurel/api/session.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/request.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/net/testing/recording_primitives.hpp>
#include <qurel/protocol/endpoint.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adminspace/adminspace.hpp"
#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel::adminspace_dispatch_test {
namespace {

using adminspace::AdminSpace;
using adminspace::HandlerSet;
using adminspace::HandlerSlot;
using net::testing::RecordingPrimitives;

constexpr const char* kSlotNames[] = {"local_data", "metrics", "linkstate", "subscriber", "publisher", "queryable",
                                      "querier",    "token",   "successor", "plugins",    "status"};

// What one recording handler saw.
struct Call {
  std::string handler;
  std::string base;
  std::string key;
  std::optional<std::string> payload;
  std::optional<std::string> attachment;
};

std::mutex calls_mutex;
std::vector<Call> calls;
// Queries a handler keeps, to hold the final back.
std::vector<Query> kept;
bool keep_queries = false;

std::vector<Call> take_calls() {
  std::lock_guard lock(calls_mutex);
  kept.clear();
  return std::exchange(calls, {});
}

// Records the call and replies once on its base key with its name.
template <std::size_t Slot>
void recording(keyexpr base, const adminspace::AdminContext&, Query query) {
  {
    std::lock_guard lock(calls_mutex);
    Call call{kSlotNames[Slot], std::string(base.as_str()), std::string(query.key_expr().as_str()), {}, {}};
    if (query.value()) call.payload = test::text_of(query.value()->payload);
    if (query.attachment()) call.attachment = test::text_of(*query.attachment());
    calls.push_back(std::move(call));
    if (keep_queries) kept.push_back(query);
  }
  (void)query.reply(KeyExpr(base), QBytes(std::string(kSlotNames[Slot]))).wait();
}

template <std::size_t... Slots>
HandlerSet recording_set(std::index_sequence<Slots...>) {
  return {&recording<Slots>...};
}
const HandlerSet kRecording = recording_set(std::make_index_sequence<adminspace::kHandlerSlots>());

config::Config router_config(std::string_view adminspace) {
  return config::Config::from_json5(fmt::format("{{mode: 'router', scouting: {{multicast: {{enabled: false}}}}, "
                                                "transport: {{shared_memory: {{enabled: false}}}}, adminspace: {}}}",
                                                adminspace))
      .value();
}

// An admin space with recording handlers over a router runtime that is built, never started;
// what it sends goes to `face`.
struct InProcess {
  explicit InProcess(std::string_view adminspace = "{permissions: {read: true}}")
      : runtime(runtime::block_in_place(runtime::QRuntime::Net,
                                        net::runtime::RuntimeBuilder(router_config(adminspace)).build())
                    .value()),
        root(fmt::format("@/{}/router", runtime->qid())),
        space(AdminSpace::for_test(runtime, adminspace::handler_table(adminspace::root_key(runtime->qid(),
                                                                                           runtime->whatami()),
                                                                      kRecording),
                                   face)) {
    take_calls();
  }
  ~InProcess() { runtime::block_in_place(runtime::QRuntime::Net, net::runtime::close_inner(runtime)); }

  void request(std::uint32_t rid, message::WireExpr wire, std::optional<std::string> payload = {},
               std::optional<std::string> attachment = {}) {
    message::Request msg;
    msg.id = rid;
    msg.wire_expr = std::move(wire);
    msg.ext_qos = message::QoSType(0x0D);
    if (payload) {
      msg.payload.ext_body = message::QueryBodyType{.encoding = message::Encoding{.id = 5, .schema = {}},
                                                    .payload = buffers::QBuf::copy_of(as_bytes(*payload))};
    }
    if (attachment) msg.payload.ext_attachment = buffers::QBuf::copy_of(as_bytes(*attachment));
    space->send_request(msg);
  }
  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  // What the admin space sent since the last call.
  std::vector<RecordingPrimitives::Received> sent() {
    std::vector<RecordingPrimitives::Received> all = face->received();
    std::vector<RecordingPrimitives::Received> out(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end());
    taken = all.size();
    return out;
  }

  std::shared_ptr<RecordingPrimitives> face = std::make_shared<RecordingPrimitives>();
  std::size_t taken = 0;
  net::runtime::Runtime runtime;
  std::string root;
  std::shared_ptr<AdminSpace> space;
};

std::vector<std::uint32_t> finals(const std::vector<RecordingPrimitives::Received>& sent) {
  std::vector<std::uint32_t> out;
  for (const auto& m : sent) {
    if (const auto* f = std::get_if<message::ResponseFinal>(&m)) out.push_back(f->rid);
  }
  return out;
}

std::vector<message::Response> responses(const std::vector<RecordingPrimitives::Received>& sent) {
  std::vector<message::Response> out;
  for (const auto& m : sent) {
    if (const auto* r = std::get_if<message::Response>(&m)) out.push_back(*r);
  }
  return out;
}

std::vector<std::string> handlers_of(const std::vector<Call>& seen) {
  std::vector<std::string> out;
  for (const Call& c : seen) out.push_back(c.handler);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AdminSpaceTable, HandlerKeysAndBaseKeysFollowTheRootKey) {
  const OwnedKeyExpr root = OwnedKeyExpr::try_from(std::string("@/abc/peer")).value();
  const std::vector<adminspace::HandlerEntry> table = adminspace::handler_table(root, kRecording);
  ASSERT_EQ(table.size(), adminspace::kHandlerSlots);
  const std::pair<const char*, const char*> expected[] = {
      {"@/abc/peer", "@/abc/peer"},
      {"@/abc/peer/metrics", "@/abc/peer/metrics"},
      {"@/abc/peer/linkstate/*", "@/abc/peer/linkstate"},
      {"@/abc/peer/subscriber/**", "@/abc/peer/subscriber"},
      {"@/abc/peer/publisher/**", "@/abc/peer/publisher"},
      {"@/abc/peer/queryable/**", "@/abc/peer/queryable"},
      {"@/abc/peer/querier/**", "@/abc/peer/querier"},
      {"@/abc/peer/token/**", "@/abc/peer/token"},
      {"@/abc/peer/route/successor/**", "@/abc/peer/route/successor"},
      {"@/abc/peer/plugins/**", "@/abc/peer/plugins"},
      {"@/abc/peer/status/plugins/**", "@/abc/peer/status/plugins"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key.as_str(), expected[i].first);
    EXPECT_EQ(table[i].base.as_str(), expected[i].second);
    EXPECT_EQ(table[i].handler, kRecording[i]);
  }
  // An absent handler has no entry; the others keep their keys.
  HandlerSet partial{};
  partial[static_cast<std::size_t>(HandlerSlot::Metrics)] = kRecording[1];
  const auto one = adminspace::handler_table(root, partial);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key.as_str(), "@/abc/peer/metrics");
}

TEST(AdminSpaceDispatch, RunsTheHandlersWhoseKeysIntersectTheQuery) {
  InProcess node;
  const std::vector<std::string> all(std::begin(kSlotNames), std::end(kSlotNames));
  struct Row {
    std::string key;
    std::vector<std::string> handlers;
  };
  const std::vector<Row> rows = {
      {node.root + "/**", all},
      {node.root, {"local_data"}},
      {node.root + "/linkstate/a/b", {}},
      {node.root + "/linkstate/r1", {"linkstate"}},
      {"@/*/router/metrics", {"metrics"}},
      {node.root + "/route/successor", {"successor"}},
      {node.root + "/status/plugins/x/y", {"status"}},
      {"@/*/peer/**", {}},
  };
  std::uint32_t rid = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    node.request(++rid, message::WireExpr::from_key(row.key));
    const std::vector<Call> seen = take_calls();
    std::vector<std::string> expected = row.handlers;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handlers_of(seen), expected);
    for (const Call& c : seen) EXPECT_EQ(c.key, row.key);
    // The query ends with exactly one final, after whatever the handlers sent.
    const auto sent = node.sent();
    EXPECT_EQ(finals(sent), std::vector<std::uint32_t>{rid});
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<message::ResponseFinal>(sent.back()));
  }
}

TEST(AdminSpaceDispatch, HandlersGetTheirBaseKeyAndRepliesGoOnItFromTheNode) {
  InProcess node;
  node.request(7, message::WireExpr::from_key("@/*/router/metrics"));
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].base, node.root + "/metrics");
  const std::vector<message::Response> replies = responses(node.sent());
  ASSERT_EQ(replies.size(), 1u);
  // Scope 0 and the whole key, the sender's mapping; the node answers as the admin queryable.
  EXPECT_EQ(replies[0].wire_expr, message::WireExpr(0, node.root + "/metrics", message::Mapping::Sender));
  EXPECT_EQ(replies[0].rid, 7u);
  EXPECT_EQ(replies[0].ext_qos, message::QoSType(0x0D));
  ASSERT_TRUE(replies[0].ext_respid.has_value());
  EXPECT_EQ(replies[0].ext_respid->qid, node.runtime->qid());
  EXPECT_EQ(replies[0].ext_respid->eid, node.space->queryable_id());
}

TEST(AdminSpaceDispatch, PayloadAndAttachmentReachEveryHandlerUnchanged) {
  InProcess node;
  node.request(3, message::WireExpr::from_key(node.root + "/**"), std::string("{\"a\":1}"), std::string("att"));
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), adminspace::kHandlerSlots);
  for (const Call& c : seen) {
    SCOPED_TRACE(c.handler);
    EXPECT_EQ(c.payload, "{\"a\":1}");
    EXPECT_EQ(c.attachment, "att");
  }
}

TEST(AdminSpaceDispatch, TheFinalGoesWithTheQuerysLastCopy) {
  InProcess node;
  {
    std::lock_guard lock(calls_mutex);
    keep_queries = true;
  }
  node.request(9, message::WireExpr::from_key(node.root + "/metrics"));
  EXPECT_TRUE(finals(node.sent()).empty());
  {
    std::lock_guard lock(calls_mutex);
    keep_queries = false;
  }
  take_calls();  // drops the kept copy
  EXPECT_EQ(finals(node.sent()), std::vector<std::uint32_t>{9});
}

TEST(AdminSpaceDispatch, ReadingRefusedGivesOnlyTheFinalAndTheRefusal) {
  InProcess node("{permissions: {read: false}}");
  log::CaptureSink sink;
  node.request(4, message::WireExpr::from_key(node.root + "/**"));
  EXPECT_TRUE(take_calls().empty());
  const auto sent = node.sent();
  EXPECT_TRUE(responses(sent).empty());
  EXPECT_EQ(finals(sent), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(sink.contains(fmt::format(
      "Received GET on '0:{}/**' but adminspace.permissions.read=false in configuration", node.root)));
}

message::Declare declare_key(message::ExprId id, message::WireExpr wire) {
  return message::Declare{.interest_id = std::nullopt,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = message::NodeIdType{0},
                          .body = message::DeclareKeyExpr{.id = id, .wire_expr = std::move(wire)}};
}

TEST(AdminSpaceDispatch, ScopesResolveThroughTheIdsRoutingDeclared) {
  InProcess node;
  log::CaptureSink sink;
  message::Declare root = declare_key(5, message::WireExpr::from_key(node.root));
  node.space->send_declare(root);
  // A declaration over an earlier one chains; one over an unknown id is refused.
  message::Declare chained = declare_key(6, message::WireExpr(5, "/status", message::Mapping::Receiver));
  node.space->send_declare(chained);
  message::Declare orphan = declare_key(8, message::WireExpr(9, "/x", message::Mapping::Receiver));
  node.space->send_declare(orphan);
  EXPECT_TRUE(sink.contains("Unknown expr_id 8! (Failed to resolve ExprId 9"));

  node.request(1, message::WireExpr(5, "/metrics", message::Mapping::Receiver));
  node.request(2, message::WireExpr(6, "/plugins/good", message::Mapping::Receiver));
  node.request(3, message::WireExpr(8, "/metrics", message::Mapping::Receiver));
  const std::vector<Call> seen = take_calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].handler, "metrics");
  EXPECT_EQ(seen[0].key, node.root + "/metrics");
  EXPECT_EQ(seen[1].handler, "status");
  EXPECT_EQ(seen[1].key, node.root + "/status/plugins/good");
  EXPECT_TRUE(sink.contains("Unknown KeyExpr: Failed to resolve ExprId 8"));
  const auto sent = node.sent();
  EXPECT_EQ(finals(sent), (std::vector<std::uint32_t>{1, 2, 3}));

  // Anything that is no key expression is refused as such.
  node.request(4, message::WireExpr::from_key("a//b"));
  EXPECT_TRUE(sink.contains("Unknown KeyExpr: "));
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(finals(node.sent()), std::vector<std::uint32_t>{4});
}

// ---- A router's admin space queried from a client over TCP loopback.

// A router session listening on loopback (its admin space as `adminspace` configures it), and a
// client session connected to it.
struct OverTcp {
  explicit OverTcp(std::string_view adminspace) {
    auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
    QResult<Session> a = open(router_config(adminspace), [endpoint](const net::runtime::Runtime& rt)
                                                             -> asio::awaitable<QResult<void>> {
      auto locator =
          co_await net::runtime::manager(rt).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value());
      if (!locator) co_return std::unexpected(std::move(locator.error()));
      *endpoint = locator->to_endpoint();
      co_return QResult<void>{};
    });
    EXPECT_TRUE(a.has_value()) << a.error();
    if (!a) return;
    router.emplace(std::move(*a));
    QResult<Session> b = open(
        config::Config::from_json5(
            "{mode: 'client', scouting: {multicast: {enabled: false}}, transport: {shared_memory: {enabled: false}}}")
            .value(),
        [to = endpoint->value()](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
          auto opened = co_await net::runtime::manager(rt).open_transport_unicast(to);
          if (!opened) co_return std::unexpected(std::move(opened.error()));
          co_return QResult<void>{};
        });
    EXPECT_TRUE(b.has_value()) << b.error();
    if (b) client.emplace(std::move(*b));
  }
  std::string root() const { return fmt::format("@/{}/router", SessionAccess::inner(*router)->runtime->qid()); }
  const net::runtime::Runtime& router_runtime() const { return *SessionAccess::inner(*router)->owned_runtime; }

  // The replies of a get from the client: (key, payload text), sorted.
  std::vector<std::pair<std::string, std::string>> get(const std::string& selector) const {
    auto rx = client->get(selector).wait();
    EXPECT_TRUE(rx.has_value());
    if (!rx) return {};
    test::Drained drained = test::drain(*rx);
    EXPECT_TRUE(drained.ended);
    std::vector<std::pair<std::string, std::string>> out;
    for (const Reply& r : drained.replies) {
      if (const Sample* s = r.ok()) {
        out.emplace_back(std::string(s->key_expr.as_str()), test::text_of(s->payload));
      } else {
        out.emplace_back("<error>", test::text_of(r.err()->payload));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<Session> router;
  std::optional<Session> client;
};

TEST(AdminSpaceOverTcp, AClientsGetsAreAnsweredByTheMatchingHandlers) {
  OverTcp nodes("{permissions: {read: true}}");
  ASSERT_TRUE(nodes.router && nodes.client);
  AdminSpace::start_with(nodes.router_runtime(), kRecording);
  take_calls();
  const std::string root = nodes.root();

  std::vector<std::pair<std::string, std::string>> everything = nodes.get(root + "/**");
  ASSERT_EQ(everything.size(), adminspace::kHandlerSlots);
  EXPECT_NE(std::find(everything.begin(), everything.end(), std::pair(root + "/metrics", std::string("metrics"))),
            everything.end());
  EXPECT_NE(std::find(everything.begin(), everything.end(), std::pair(root, std::string("local_data"))),
            everything.end());
  EXPECT_EQ(nodes.get("@/*/router/metrics"),
            (std::vector<std::pair<std::string, std::string>>{{root + "/metrics", "metrics"}}));
  EXPECT_TRUE(nodes.get(root + "/linkstate/a/b").empty());
  const std::vector<Call> seen = take_calls();
  EXPECT_EQ(seen.size(), adminspace::kHandlerSlots + 1);
}

TEST(AdminSpaceOverTcp, StartDeclaresTheQueryableAndTheConfigurationSubscriber) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "no read");
    log::CaptureSink sink;
    OverTcp nodes(fmt::format("{{enabled: true, permissions: {{read: {}}}}}", read));
    ASSERT_TRUE(nodes.router && nodes.client);
    const std::string root = nodes.root();
    // The router's own session sees the admin face's two entities.
    EXPECT_TRUE(test::wait_for_remote(*nodes.router, KeyExpr::try_from(root + "/**").value(),
                                      net::runtime::MatchingStatusType::queryables(false)));
    EXPECT_TRUE(test::wait_for_remote_subscriber(*nodes.router, KeyExpr::try_from(root + "/config/**").value()));
    // The client's get reaches the admin face: refused and logged as received, or dispatched
    // to the node's handlers, which answer.
    EXPECT_EQ(nodes.get(root + "/**").empty(), !read);
    EXPECT_EQ(sink.contains(fmt::format("{}/**' but adminspace.permissions.read=false in configuration", root)),
              !read);
  }
}

TEST(AdminSpaceOverTcp, WritingWithoutAccessControlIsWarnedAtStart) {
  const char* warning = "adminspace.permissions.write is set and access_control is disabled";
  struct Row {
    const char* adminspace;
    const char* access_control;
    bool warned;
  };
  const Row rows[] = {
      {"{enabled: true, permissions: {write: true}}", "", true},
      {"{enabled: true, permissions: {write: false}}", "", false},
      {"{enabled: true, permissions: {write: true}}", ", access_control: {enabled: true, default_permission: 'allow', rules: [], subjects: [], policies: []}",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.adminspace) + row.access_control);
    log::CaptureSink sink;
    QResult<Session> s = open(
        config::Config::from_json5(fmt::format("{{mode: 'router', scouting: {{multicast: {{enabled: false}}}}, "
                                               "transport: {{shared_memory: {{enabled: false}}}}, adminspace: {}{}}}",
                                               row.adminspace, row.access_control))
            .value(),
        [](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> { co_return QResult<void>{}; });
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(sink.contains(warning), row.warned);
  }
}

TEST(AdminSpaceOverTcp, TheNodesOwnHandlersAnswerByTheirKeys) {
  OverTcp nodes("{enabled: true}");
  ASSERT_TRUE(nodes.router && nodes.client);
  const std::string root = nodes.root();
  auto keys_of = [](const std::vector<std::pair<std::string, std::string>>& replies) {
    std::vector<std::string> out;
    for (const auto& [key, payload] : replies) out.push_back(key);
    return out;
  };
  // The root key alone: the description only; "*" for the id: the node's own metrics key.
  EXPECT_EQ(keys_of(nodes.get(root)), std::vector<std::string>{root});
  EXPECT_EQ(keys_of(nodes.get("@/*/router/metrics")), std::vector<std::string>{root + "/metrics"});
  // "*" matches one chunk: no handler, only the final.
  EXPECT_TRUE(nodes.get(root + "/linkstate/a/b").empty());
  // Everything: the description, the metrics, the router's graph and the listings, which hold
  // the admin face's own queryable and subscriber.
  const std::vector<std::string> all = keys_of(nodes.get(root + "/**"));
  for (const std::string& prefix : {root + "/metrics", root + "/linkstate/", root + "/queryable/" + root + "/**",
                                    root + "/subscriber/" + root + "/config/**"}) {
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& k) { return k.starts_with(prefix); }))
        << prefix;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), root), 1);
  for (const std::string& k : all) EXPECT_TRUE(k.starts_with(root)) << k;
}

TEST(AdminSpaceStart, EveryRoleAttachesItsAdminFace) {
  for (const char* mode : {"router", "peer", "client"}) {
    SCOPED_TRACE(mode);
    log::CaptureSink sink;
    QResult<Session> s = open(
        config::Config::from_json5(fmt::format("{{mode: '{}', scouting: {{multicast: {{enabled: false}}}}, "
                                               "transport: {{shared_memory: {{enabled: false}}}}, "
                                               "adminspace: {{enabled: true, permissions: {{read: false}}}}}}",
                                               mode))
            .value(),
        [](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> { co_return QResult<void>{}; });
    ASSERT_TRUE(s.has_value()) << s.error();
    // The node's own session reaches its admin face like any querier.
    const std::string key = fmt::format("@/{}/{}/**", SessionAccess::inner(*s)->runtime->qid(), mode);
    auto rx = s->get(key).wait();
    ASSERT_TRUE(rx.has_value());
    const test::Drained drained = test::drain(*rx);
    EXPECT_TRUE(drained.ended);
    EXPECT_TRUE(drained.replies.empty());
    EXPECT_TRUE(sink.contains(key + "' but adminspace.permissions.read=false in configuration"));
  }
}

}  // namespace
}  // namespace qurel::adminspace_dispatch_test
