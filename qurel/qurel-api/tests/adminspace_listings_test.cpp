// The routing listings and the plug-in entries of a node's admin space, queried over TCP
// loopback: a router with the test plug-ins, a second router, and clients.
#include <qurel/api/liveliness.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/plugin/manager.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "adminspace/plugins.hpp"
#include "adminspace_loopback.hpp"

namespace qurel::test {
namespace {

// (key, payload) pairs, sorted: replies of different handlers have no order between them.
std::vector<std::pair<std::string, std::string>> sorted(const AdminAnswer& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const AdminReply& r : answer.replies) out.emplace_back(r.key, r.payload);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keys(const AdminAnswer& answer) {
  std::vector<std::string> out;
  for (const AdminReply& r : answer.replies) out.push_back(r.key);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AdminListings, EachEntityKindIsListedUnderItsBaseKeyWithItsSources) {
  RouterWithClient nodes;
  ASSERT_TRUE(nodes.router && nodes.client);
  const Session& c = *nodes.client;
  QResult<Subscriber> sub = c.declare_subscriber(KeyExpr::try_from("demo/sub/x")).wait();
  QResult<Subscriber> wild = c.declare_subscriber(KeyExpr::try_from("demo/sub/**")).wait();
  QResult<Publisher> publisher = c.declare_publisher(KeyExpr::try_from("demo/pub")).wait();
  QResult<Queryable> queryable = c.declare_queryable(KeyExpr::try_from("demo/q")).wait();
  QResult<LivelinessToken> token = c.liveliness().declare_token(KeyExpr::try_from("demo/alive")).wait();
  ASSERT_TRUE(sub && wild && publisher && queryable && token);
  // A querier: the client's interest in the queryables of a key.
  message::Interest querier{
      .id = 77,
      .mode = message::InterestMode::CurrentFuture,
      .options = message::InterestOptions(message::InterestOptions::kKeyExprs | message::InterestOptions::kQueryables),
      .wire_expr = message::WireExpr::from_key("demo/querier"),
      .ext_qos = message::QoSType::default_qos(),
      .ext_tstamp = std::nullopt,
      .ext_nodeid = message::NodeIdType{0}};
  (**SessionAccess::inner(c)->read()->primitives()).send_interest(querier);

  const std::string root = nodes.root();
  const std::string sources =
      fmt::format(R"({{"routers":["{}"],"peers":[],"clients":["{}"]}})", nodes.router->qid(), c.qid());
  const std::string client_only = fmt::format(R"({{"routers":[],"peers":[],"clients":["{}"]}})", c.qid());
  // The router's admin space is a local face of the router: its subscriber and queryable.
  const std::string own = fmt::format(R"({{"routers":["{0}"],"peers":[],"clients":["{0}"]}})", nodes.router->qid());
  struct Row {
    std::string selector;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Row rows[] = {
      {root + "/subscriber/**",
       {{root + "/subscriber/" + root + "/config/**", own},
        {root + "/subscriber/demo/sub/**", sources},
        {root + "/subscriber/demo/sub/x", sources}}},
      // A concrete key also gets the wildcard resource that intersects it, keyed by the wildcard.
      {root + "/subscriber/demo/sub/y", {{root + "/subscriber/demo/sub/**", sources}}},
      {root + "/publisher/**", {{root + "/publisher/demo/pub", client_only}}},
      {root + "/queryable/**", {{root + "/queryable/" + root + "/**", own}, {root + "/queryable/demo/q", sources}}},
      {root + "/querier/**", {{root + "/querier/demo/querier", client_only}}},
      {root + "/token/**", {{root + "/token/demo/alive", sources}}},
      {root + "/token/demo/other", {}},
  };
  // The declarations travel to the router meanwhile: ask until the whole listing is there.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    AdminAnswer answer;
    EXPECT_TRUE(eventually([&] {
      answer = admin_get(c, row.selector);
      return sorted(answer).size() >= row.expected.size();
    }));
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(sorted(answer), row.expected);
    for (const AdminReply& r : answer.replies) EXPECT_EQ(r.encoding, Encoding(5));
  }
}

// A second router R2 connected to R.
struct TwoRouters : RouterWithClient {
  TwoRouters() {
    if (!router) return;
    second = unwrap(open_connected(admin_node_config("router"), std::string(listening->at(0).as_str())));
  }
  std::optional<Session> second;
};

TEST(AdminListings, LinkStateIsOneGraphPerRouterOrPeerRegionAndNoneOnAClient) {
  TwoRouters nodes;
  ASSERT_TRUE(nodes.router && nodes.client && nodes.second);
  const std::string second_id = nodes.second->qid().to_string();
  AdminAnswer answer;
  const auto north = [&] {
    return std::find_if(answer.replies.begin(), answer.replies.end(),
                        [&](const AdminReply& r) { return r.key == nodes.root() + "/linkstate/north"; });
  };
  // The routers' graph learns the second router from its link-state message.
  EXPECT_TRUE(eventually([&] {
    answer = admin_get(*nodes.client, nodes.root() + "/linkstate/*");
    return north() != answer.replies.end() && north()->payload.find(second_id) != std::string::npos;
  }));
  // A router runs the router strategy above it and a peer strategy below it, besides brokers.
  EXPECT_EQ(keys(answer),
            (std::vector<std::string>{nodes.root() + "/linkstate/north", nodes.root() + "/linkstate/south:0:peer"}));
  for (const AdminReply& r : answer.replies) {
    EXPECT_EQ(r.encoding, Encoding(4));
    EXPECT_TRUE(r.payload.starts_with("graph {")) << r.payload;
  }
  ASSERT_NE(north(), answer.replies.end());
  EXPECT_NE(north()->payload.find(nodes.router->qid().to_string()), std::string::npos);

  // "*" is one chunk: two chunks after "linkstate" match no handler.
  const AdminAnswer deeper = admin_get(*nodes.client, nodes.root() + "/linkstate/north/x");
  EXPECT_TRUE(deeper.ended);
  EXPECT_TRUE(deeper.replies.empty());
  // A client runs only client and broker strategies.
  const AdminAnswer on_client = admin_get(*nodes.client, admin_root(*nodes.client) + "/linkstate/*");
  EXPECT_TRUE(on_client.ended);
  EXPECT_TRUE(on_client.replies.empty());
}

TEST(AdminListings, ARouteSuccessorQueryGetsTheDirectAnswerAndTheListingEntry) {
  TwoRouters nodes;
  ASSERT_TRUE(nodes.router && nodes.client && nodes.second);
  const std::string base = nodes.root() + "/route/successor";
  const std::string pair_key = fmt::format("{}/src/{}/dst/{}", base, nodes.router->qid(), nodes.second->qid());
  const std::string next = fmt::format("\"{}\"", nodes.second->qid());
  AdminAnswer answer;
  EXPECT_TRUE(eventually([&] {
    answer = admin_get(*nodes.client, pair_key);
    return answer.replies.size() >= 2;
  }));
  EXPECT_EQ(sorted(answer), (std::vector<std::pair<std::string, std::string>>{{pair_key, next}, {pair_key, next}}));
  for (const AdminReply& r : answer.replies) EXPECT_EQ(r.encoding, Encoding(5));

  // A source that is no node id ("*") skips only the direct lookup: the listing still answers,
  // with every next hop toward the second router, the pair above once.
  const AdminAnswer wild = admin_get(*nodes.client, fmt::format("{}/src/*/dst/{}", base, nodes.second->qid()));
  EXPECT_TRUE(wild.ended);
  const std::vector<std::string> wild_keys = keys(wild);
  EXPECT_EQ(std::count(wild_keys.begin(), wild_keys.end(), pair_key), 1);
  for (const AdminReply& r : wild.replies) {
    EXPECT_TRUE(r.key.ends_with(fmt::format("/dst/{}", nodes.second->qid()))) << r.key;
    EXPECT_EQ(r.payload, next);
  }
}

// A router R with the test plug-ins: `good` and two more of its library answering in their own
// ways, the `throws` one twice (with and without a message), and `idle`, loaded but not
// started.
struct RouterWithPlugins : RouterWithClient {
  RouterWithPlugins()
      : RouterWithClient(fmt::format(
            ", plugins: {{good: {{__path__: '{0}'}}, bailer: {{__path__: '{0}', admin: 'bail'}}, "
            "badkey: {{__path__: '{0}', admin: 'bad_key'}}, thrower: {{__path__: '{1}', throw_in: 'query_admin'}}, "
            "silent: {{__path__: '{1}', throw_in: 'query_admin', throw: 'int'}}, idle: {{__path__: '{2}'}}}}",
            plugin_library("good"), plugin_library("throws"), plugin_library("starterr"))) {}

  std::string path_of(std::string_view id) const {
    return net::runtime::with_plugins(node_of(*router),
                                      [&](plugin::PluginsManager& m) { return std::string(m.plugin(id)->path()); });
  }
};

TEST(AdminPlugins, RecordsAreListedByIdForThePluginsTheQueryNames) {
  RouterWithPlugins nodes;
  ASSERT_TRUE(nodes.router && nodes.client);
  const std::string base = nodes.root() + "/plugins";
  // Every record the manager gives for "**", sub-plug-ins included, each under its id.
  std::vector<std::pair<std::string, std::string>> expected;
  net::runtime::with_plugins(node_of(*nodes.router), [&](plugin::PluginsManager& m) {
    for (const plugin::PluginStatusRec& rec : m.plugins_status(keyexpr::from_str_unchecked("**"))) {
      expected.emplace_back(base + "/" + rec.id, adminspace::status_record_json(rec).value());
    }
  });
  std::sort(expected.begin(), expected.end());
  ASSERT_GE(expected.size(), 6u);
  const AdminAnswer all = admin_get(*nodes.client, base + "/**");
  EXPECT_TRUE(all.ended);
  EXPECT_EQ(sorted(all), expected);
  for (const AdminReply& r : all.replies) EXPECT_EQ(r.encoding, Encoding(5));
  const auto idle = std::find_if(all.replies.begin(), all.replies.end(),
                                 [&](const AdminReply& r) { return r.key == base + "/idle"; });
  ASSERT_NE(idle, all.replies.end());
  EXPECT_TRUE(
      idle->payload.starts_with(R"j({"name":"idle","id":"idle","version":"1.2.3","long_version":"1.2.3 (test)")j"))
      << idle->payload;
  EXPECT_NE(idle->payload.find(R"("state":"Loaded")"), std::string::npos) << idle->payload;

  // One plug-in: nothing is left of the query after its id to ask its sub-plug-ins with.
  EXPECT_EQ(keys(admin_get(*nodes.client, base + "/good")), (std::vector<std::string>{base + "/good"}));
  // The base key alone leaves nothing to match ids with.
  const AdminAnswer bare = admin_get(*nodes.client, base);
  EXPECT_TRUE(bare.ended);
  EXPECT_TRUE(bare.replies.empty());
}

TEST(AdminPlugins, StartedPluginsGiveTheirPathAndTheirOwnEntriesWhateverTheOthersDo) {
  RouterWithPlugins nodes;
  ASSERT_TRUE(nodes.router && nodes.client);
  const std::string base = nodes.root() + "/status/plugins";
  const std::string asked = base + "/**";
  log::CaptureSink logs;
  const AdminAnswer answer = admin_get(*nodes.client, asked);
  EXPECT_TRUE(answer.ended);

  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* id : {"good", "bailer", "badkey", "thrower", "silent"}) {
    expected.emplace_back(fmt::format("{}/{}/__path__", base, id), nodes.path_of(id));
  }
  // What `good` and `badkey` answer of their own: their configuration section.
  for (const char* id : {"good", "badkey"}) {
    std::string section = node_of(*nodes.router)->get_config()->get(std::string("plugins/") + id).value();
    expected.emplace_back(fmt::format("{}/{}/config", base, id), nlohmann::json::parse(section).dump());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted(answer), expected);
  for (const AdminReply& r : answer.replies) {
    EXPECT_EQ(r.encoding, r.key.ends_with("/__path__") ? Encoding(4) : Encoding(5)) << r.key;
  }
  for (const std::string& line :
       {fmt::format("Plugin bailer bailed from responding to {0}: no answer for {0}", asked),
        fmt::format("Plugin thrower panicked while responding to {}: thrown on purpose", asked),
        fmt::format("Plugin silent panicked while responding to {}. The panic message couldn't be recovered.", asked),
        fmt::format("Error: plugin {}/badkey replied with an invalid key", base)}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }

  // A query under one plug-in reaches that plug-in only.
  EXPECT_EQ(keys(admin_get(*nodes.client, base + "/good/**")),
            (std::vector<std::string>{base + "/good/__path__", base + "/good/config"}));
}

}  // namespace
}  // namespace qurel::test
