// The node description and the metrics of a node's admin space, queried over TCP loopback
// from a session of another node, or from the node's own session.
#include <qurel/api/encoding.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "adminspace/local_data.hpp"
#include "adminspace_loopback.hpp"

namespace qurel::test {
namespace {

// A router with the `good` plug-in started and the `starterr` one only loaded, and a client.
struct RouterAndClient : RouterWithClient {
  RouterAndClient()
      : RouterWithClient(fmt::format(
            ", metadata: {{name: 'r1', tags: [1, 2]}}, plugins: {{good: {{__path__: '{}'}}, idle: {{__path__: '{}'}}}}",
            plugin_library("good"), plugin_library("starterr"))) {}
};

TEST(AdminNodeDescription, DescribesARouterWithOneClientOnItsRootKey) {
  RouterAndClient nodes;
  ASSERT_TRUE(nodes.router && nodes.client);
  const Session& router = *nodes.router;
  const std::string root = admin_root(router);

  // The expected document, from what the router's own parts say.
  const std::vector<transport::TransportUnicast> transports =
      net::runtime::manager(node_of(router)).get_transports_unicast_blocking();
  ASSERT_EQ(transports.size(), 1u);
  const std::vector<links::Link> links = transports[0].get_links().value();
  ASSERT_EQ(links.size(), 1u);
  const std::string plugin_path = net::runtime::with_plugins(
      node_of(router), [](plugin::PluginsManager& m) { return std::string(m.plugin("good")->path()); });
  ASSERT_NE(plugin_path, "__not_loaded__");
  const std::string expected = fmt::format(
      R"({{"locators":["{}"],"metadata":{{"name":"r1","tags":[1,2]}},"plugins":{{"good":{{"name":"good","path":"{}"}}}},)"
      R"("qid":"{}","sessions":[{{"links":[{{"dst":"{}","src":"{}"}}],"peer":"{}","region":"south:0:client",)"
      R"("shm":false,"weight":null,"whatami":"client"}}],"version":"{}"}})",
      nodes.listening->at(0).as_str(), plugin_path, router.qid(), links[0].dst.as_str(), links[0].src.as_str(),
      nodes.client->qid(), adminspace::long_version());

  // The root key itself, and a wildcard that also matches other admin keys: the description
  // is answered on the root key in both.
  for (const std::string& selector : {root, std::string("@/*/router")}) {
    SCOPED_TRACE(selector);
    const AdminAnswer answer = admin_get(*nodes.client, selector);
    EXPECT_TRUE(answer.ended);
    ASSERT_EQ(answer.replies.size(), 1u);
    EXPECT_EQ(answer.replies[0].key, root);
    EXPECT_EQ(answer.replies[0].payload, expected);
    EXPECT_EQ(answer.replies[0].encoding, Encoding(5));
  }
}

TEST(AdminNodeDescription, ANodeWithoutTransportsListenersOrPluginsListsNothing) {
  QResult<Session> alone =
      open(admin_node_config("peer"),
           [](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> { co_return QResult<void>{}; });
  ASSERT_TRUE(alone.has_value()) << alone.error();
  const AdminAnswer answer = admin_get(*alone, admin_root(*alone));
  ASSERT_EQ(answer.replies.size(), 1u);
  EXPECT_EQ(answer.replies[0].payload,
            fmt::format(R"({{"locators":[],"metadata":null,"plugins":{{}},"qid":"{}","sessions":[],"version":"{}"}})",
                        alone->qid(), adminspace::long_version()));
}

TEST(AdminMetrics, ParametersChooseTheTextAndItsCompression) {
  RouterAndClient nodes;
  ASSERT_TRUE(nodes.router && nodes.client);
  const std::string root = admin_root(*nodes.router);
  const std::string sample = fmt::format(R"(qurel_build_info{{local_id="{}",local_whatami="router",version="{}"}} 1)",
                                         nodes.router->qid(), adminspace::long_version()) +
                             "\n";
  const std::string four_lines =
      "# HELP qurel_build Qurel build version.\n# TYPE qurel_build info\n" + sample + "# EOF\n";
  const std::string base = "application/openmetrics-text; version=1.0.0; charset=utf-8";
  const std::string gzip = base + ";content-encoding=gzip";
  struct Row {
    std::string name;
    std::string selector;
    std::string encoding;
    std::string text;
  };
  const Row rows[] = {
      {"no parameters", root + "/metrics", gzip, four_lines},
      {"plain", root + "/metrics?compression=false", base, four_lines},
      {"plain without descriptors", root + "/metrics?descriptors=false;compression=false", base, sample + "# EOF\n"},
      {"the capitalised word still compresses", root + "/metrics?compression=False", gzip, four_lines},
      {"any id chunk", "@/*/router/metrics?compression=false", base, four_lines},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AdminAnswer answer = admin_get(*nodes.client, row.selector);
    EXPECT_TRUE(answer.ended);
    ASSERT_EQ(answer.replies.size(), 1u);
    const AdminReply& reply = answer.replies[0];
    EXPECT_EQ(reply.key, root + "/metrics");
    EXPECT_EQ(reply.encoding.id(), 15);
    EXPECT_EQ(fmt::format("{}", reply.encoding), row.encoding);
    if (row.encoding == gzip) {
      ASSERT_GE(reply.payload.size(), 10u);
      EXPECT_EQ(reply.payload.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10));
      EXPECT_EQ(gunzip(reply.payload), row.text);
    } else {
      EXPECT_EQ(reply.payload, row.text);
    }
  }
}

// Nothing the admin space answers carries a listener's inline private key or a configured
// password, though both are in the node: the locators and links it lists come from the
// transport manager's locators and the link descriptors, which have no configuration part.
TEST(AdminNodeSecrets, NoReplyCarriesTheInlineKeyOrThePassword) {
  const test_pki::TestCa ca = test_pki::TestCa::root();
  const test_pki::IssuedCert server = ca.server("admin-secrets");
  const std::string password = "pw-admin-secret-5150";
  // The router holds the password twice: its own credentials, and its users' dictionary, by
  // which it checks the client's.
  const std::filesystem::path dictionary =
      std::filesystem::temp_directory_path() / fmt::format("qurel-admin-users-{}", ::getpid());
  std::ofstream(dictionary) << "admin:" << password << "\n";
  std::filesystem::permissions(dictionary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string credentials = fmt::format(", auth: {{usrpwd: {{user: 'admin', password: '{}'", password);
  auto listening = std::make_shared<std::vector<protocol::Locator>>();
  QResult<Session> router = open_listening(
      admin_node_config("router", "", fmt::format("{}, dictionary_file: '{}'}}}}", credentials, dictionary.string())),
      {"tls/127.0.0.1:0#listen_private_key_raw=" + server.key_pem + ";listen_certificate_raw=" + server.chain_pem},
      listening);
  std::filesystem::remove(dictionary);
  ASSERT_TRUE(router.has_value()) << router.error();
  QResult<Session> client =
      open_connected(admin_node_config("client", "", credentials + "}}"),
                     std::string(listening->at(0).as_str()) + "#root_ca_certificate_raw=" + ca.cert_pem());
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(eventually(
      [&] { return net::runtime::manager(node_of(*router)).get_transports_unicast_blocking().size() == 1; }));

  // The key's base64 body, without its armour lines, is what a leak would carry.
  std::string key_body = server.key_pem;
  key_body = key_body.substr(key_body.find('\n') + 1, 40);
  ASSERT_EQ(key_body.size(), 40u);
  const AdminAnswer answer = admin_get(*client, admin_root(*router) + "/**?compression=false");
  EXPECT_TRUE(answer.ended);
  ASSERT_GE(answer.replies.size(), 2u);  // the description and the metrics at least
  bool described_tls_link = false;
  for (const AdminReply& reply : answer.replies) {
    SCOPED_TRACE(reply.key);
    EXPECT_EQ(reply.payload.find(key_body), std::string::npos);
    EXPECT_EQ(reply.payload.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(reply.payload.find(password), std::string::npos);
    if (reply.key == admin_root(*router)) {
      // No locator or link carries a configuration part.
      EXPECT_EQ(reply.payload.find('#'), std::string::npos);
      described_tls_link = reply.payload.find("\"src\":\"tls/") != std::string::npos;
    }
  }
  EXPECT_TRUE(described_tls_link);
}

}  // namespace
}  // namespace qurel::test
