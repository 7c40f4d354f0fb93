// A full configuration text (comments, every section, secrets, a plug-in with private
// members) loaded through the entry point, with its export and display texts pinned.
#include "tree_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace config_fixture_test {
namespace {

using namespace tree_test;

constexpr std::string_view kFixture = R"(// A router of the test fabric.
{
  id: "a1b2c3",
  metadata: {name: "edge-1", private: {owner: "ops"}},
  mode: "router",
  region_name: "eu-west",
  gateway: {south: [{filters: [{modes: ["client", "peer"], region_names: ["eu-west"]}]}]},
  connect: {endpoints: ["tls/127.0.0.1:7447"], timeout_ms: {router: -1, client: 5000}},
  listen: {endpoints: {router: ["tcp/127.0.0.1:7447"]}},
  open: {return_conditions: {declares: false}},
  scouting: {
    delay: 200,
    multicast: {enabled: false, address: "224.0.0.224:7446", ttl: 1},
    gossip: {multihop: true, autoconnect_strategy: "greater-qid"},
  },
  timestamping: {enabled: {router: true, peer: false}},
  queries_default_timeout: 2500,
  routing: {router: {linkstate: {transport_weights: [{dst_qid: "d1", weight: 10}]}}, interests: {timeout: 9000}},
  aggregation: {subscribers: ["robots/**"]},
  qos: {network: []},
  transport: {
    unicast: {max_links: 2, lowlatency: false},
    link: {
      protocols: ["tcp", "tls"],
      tx: {lease: 5000, queue: {size: {data: 4}}},
      tls: {enable_mtls: true, connect_private_key_base64: "S0VZLXNlY3JldC1rZXk=", root_ca_certificate: "/etc/ca.pem"},
      tcp: {so_sndbuf: 65536},
    },
    auth: {usrpwd: {user: "operator", password: "hunter2-secret"}, pubkey: {private_key_pem: "PEM-secret-key"}},
  },
  adminspace: {enabled: true, permissions: {write: true}},
  namespace: "velko/acme",
  downsampling: [{messages: ["put"], rules: [{key_expr: "cam/**", freq: 30.5}]}],
  access_control: {enabled: true, default_permission: "allow"},
  low_pass_filter: [{messages: ["put"], key_exprs: ["big/**"], size_limit: 1024}],
  stats: {filters: [{key: "stats/a"}]},
  plugins_loading: {enabled: true, search_dirs: ["/opt/velko/plugins"]},
  plugins: {storage: {__path__: "/opt/libstorage.so", private: {token: "tok-secret"}, volumes: [{private: 1, path: "/data"}]}},
}
)";

// Declared key order; no secret, no "private" member of a plug-in.
constexpr std::string_view kExport =
    R"({"id":"a1b2c3","metadata":{"name":"edge-1","private":{"owner":"ops"}},"mode":"router","region_name":"eu-west",)"
    R"("gateway":{"south":[{"filters":[{"modes":["peer","client"],"interfaces":null,"qids":null,"region_names":["eu-w)"
    R"(est"],"negated":false}]}]},"connect":{"timeout_ms":{"router":-1,"client":5000},"endpoints":["tls/127.0.0.1:744)"
    R"(7"],"exit_on_failure":null,"retry":null},"listen":{"timeout_ms":null,"endpoints":{"router":["tcp/127.0.0.1:744)"
    R"(7"]},"exit_on_failure":null,"retry":null},"open":{"return_conditions":{"connect_scouted":null,"declares":false)"
    R"(}},"scouting":{"timeout":null,"delay":200,"multicast":{"enabled":false,"address":"224.0.0.224:7446","interface)"
    R"(":null,"ttl":1,"autoconnect":null,"autoconnect_strategy":null,"listen":null},"gossip":{"enabled":null,"multiho)"
    R"(p":true,"target":null,"autoconnect":null,"autoconnect_strategy":"greater-qid"}},"timestamping":{"enabled":{"ro)"
    R"(uter":true,"peer":false},"drop_future_timestamp":null},"queries_default_timeout":2500,"routing":{"router":{"li)"
    R"(nkstate":{"transport_weights":[{"dst_qid":"d1","weight":10}]}},"interests":{"timeout":9000}},"aggregation":{"s)"
    R"(ubscribers":["robots/**"],"publishers":[]},"qos":{"publication":[],"network":[]},"transport":{"unicast":{"open)"
    R"(_timeout":10000,"accept_timeout":10000,"accept_pending":100,"max_sessions":1000,"max_links":2,"lowlatency":fal)"
    R"(se,"qos":{"enabled":true},"compression":{"enabled":false},"accept_source_share":10},"multicast":{"join_interval":2500,"max_sessions":10)"
    R"(00,"qos":{"enabled":false},"compression":{"enabled":false}},"link":{"protocols":["tcp","tls"],"tx":{"sequence_)"
    R"(number_resolution":"32bit","lease":5000,"keep_alive":4,"batch_size":65535,"queue":{"size":{"control":2,"real_t)"
    R"(ime":2,"interactive_high":2,"interactive_low":2,"data_high":2,"data":4,"data_low":2,"background":2},"congestio)"
    R"(n_control":{"drop":{"wait_before_drop":1000,"max_wait_before_drop_fragments":50000},"block":{"wait_before_clos)"
    R"(e":5000000}},"batching":{"enabled":true,"time_limit":1},"allocation":{"mode":"lazy"}},"threads":2},"rx":{"buff)"
    R"(er_size":65535,"best_effort_reorder_window":0,"max_message_size":1073741824},"tls":{"root_ca_certificate":"/et)"
    R"(c/ca.pem","listen_private_key":null,"listen_certificate":null,"enable_mtls":true,"connect_private_key":null,"c)"
    R"(onnect_certificate":null,"verify_name_on_connect":null,"close_link_on_expiration":null,"so_sndbuf":null,"so_rc)"
    R"(vbuf":null},"tcp":{"so_sndbuf":65536,"so_rcvbuf":null},"unixpipe":{"file_access_mask":null}},"shared_memory":{)"
    R"("enabled":true,"mode":"lazy","transport_optimization":{"enabled":true,"pool_size":16777216,"message_size_thres)"
    R"(hold":3072}},"auth":{"usrpwd":{"user":"operator","dictionary_file":null},"pubkey":{"public_key_pem":null,"publ)"
    R"(ic_key_file":null,"private_key_file":null,"key_size":null,"known_keys_file":null}}},"adminspace":{"enabled":tr)"
    R"(ue,"permissions":{"read":true,"write":true}},"namespace":"velko/acme","downsampling":[{"id":null,"interfaces":)"
    R"(null,"link_protocols":null,"messages":["put"],"rules":[{"key_expr":"cam/**","freq":30.5}],"flows":null}],"acce)"
    R"(ss_control":{"enabled":true,"default_permission":"allow","rules":null,"subjects":null,"policies":null},"low_pa)"
    R"(ss_filter":[{"id":null,"interfaces":null,"link_protocols":null,"flows":null,"messages":["put"],"key_exprs":["b)"
    R"(ig/**"],"size_limit":1024}],"stats":{"filters":[{"key":"stats/a"}]},"plugins_loading":{"enabled":true,"search_)"
    R"(dirs":["/opt/velko/plugins"]},"plugins":{"storage":{"__path__":"/opt/libstorage.so","volumes":[{"path":"/data")"
    R"(}]}}})";
// Sorted keys; no secret, no "private" member anywhere.
constexpr std::string_view kDisplay =
    R"({"access_control":{"default_permission":"allow","enabled":true,"policies":null,"rules":null,"subjects":null},")"
    R"(adminspace":{"enabled":true,"permissions":{"read":true,"write":true}},"aggregation":{"publishers":[],"subscrib)"
    R"(ers":["robots/**"]},"connect":{"endpoints":["tls/127.0.0.1:7447"],"exit_on_failure":null,"retry":null,"timeout)"
    R"(_ms":{"client":5000,"router":-1}},"downsampling":[{"flows":null,"id":null,"interfaces":null,"link_protocols":n)"
    R"(ull,"messages":["put"],"rules":[{"freq":30.5,"key_expr":"cam/**"}]}],"gateway":{"south":[{"filters":[{"interfa)"
    R"(ces":null,"modes":["peer","client"],"negated":false,"qids":null,"region_names":["eu-west"]}]}]},"id":"a1b2c3",)"
    R"("listen":{"endpoints":{"router":["tcp/127.0.0.1:7447"]},"exit_on_failure":null,"retry":null,"timeout_ms":null})"
    R"(,"low_pass_filter":[{"flows":null,"id":null,"interfaces":null,"key_exprs":["big/**"],"link_protocols":null,"me)"
    R"(ssages":["put"],"size_limit":1024}],"metadata":{"name":"edge-1"},"mode":"router","namespace":"velko/acme","ope)"
    R"(n":{"return_conditions":{"connect_scouted":null,"declares":false}},"plugins":{"storage":{"__path__":"/opt/libs)"
    R"(torage.so","volumes":[{"path":"/data"}]}},"plugins_loading":{"enabled":true,"search_dirs":["/opt/velko/plugins)"
    R"("]},"qos":{"network":[],"publication":[]},"queries_default_timeout":2500,"region_name":"eu-west","routing":{"i)"
    R"(nterests":{"timeout":9000},"router":{"linkstate":{"transport_weights":[{"dst_qid":"d1","weight":10}]}}},"scout)"
    R"(ing":{"delay":200,"gossip":{"autoconnect":null,"autoconnect_strategy":"greater-qid","enabled":null,"multihop":)"
    R"(true,"target":null},"multicast":{"address":"224.0.0.224:7446","autoconnect":null,"autoconnect_strategy":null,")"
    R"(enabled":false,"interface":null,"listen":null,"ttl":1},"timeout":null},"stats":{"filters":[{"key":"stats/a"}]})"
    R"(,"timestamping":{"drop_future_timestamp":null,"enabled":{"peer":false,"router":true}},"transport":{"auth":{"pu)"
    R"(bkey":{"key_size":null,"known_keys_file":null,"private_key_file":null,"public_key_file":null,"public_key_pem":)"
    R"(null},"usrpwd":{"dictionary_file":null,"user":"operator"}},"link":{"protocols":["tcp","tls"],"rx":{"best_effor)"
    R"(t_reorder_window":0,"buffer_size":65535,"max_message_size":1073741824},"tcp":{"so_rcvbuf":null,"so_sndbuf":655)"
    R"(36},"tls":{"close_link_on_expiration":null,"connect_certificate":null,"connect_private_key":null,"enable_mtls")"
    R"(:true,"listen_certificate":null,"listen_private_key":null,"root_ca_certificate":"/etc/ca.pem","so_rcvbuf":null)"
    R"(,"so_sndbuf":null,"verify_name_on_connect":null},"tx":{"batch_size":65535,"keep_alive":4,"lease":5000,"queue":)"
    R"({"allocation":{"mode":"lazy"},"batching":{"enabled":true,"time_limit":1},"congestion_control":{"block":{"wait_)"
    R"(before_close":5000000},"drop":{"max_wait_before_drop_fragments":50000,"wait_before_drop":1000}},"size":{"backg)"
    R"(round":2,"control":2,"data":4,"data_high":2,"data_low":2,"interactive_high":2,"interactive_low":2,"real_time":)"
    R"(2}},"sequence_number_resolution":"32bit","threads":2},"unixpipe":{"file_access_mask":null}},"multicast":{"comp)"
    R"(ression":{"enabled":false},"join_interval":2500,"max_sessions":1000,"qos":{"enabled":false}},"shared_memory":{)"
    R"("enabled":true,"mode":"lazy","transport_optimization":{"enabled":true,"message_size_threshold":3072,"pool_size)"
    R"(":16777216}},"unicast":{"accept_pending":100,"accept_source_share":10,"accept_timeout":10000,"compression":{"enabled":false},"lowlatenc)"
    R"(y":false,"max_links":2,"max_sessions":1000,"open_timeout":10000,"qos":{"enabled":true}}}})";

TEST(ConfigFixture, LoadsAndWritesPinnedExportAndDisplay) {
  const auto previous = qurel::config::set_processor_count_source([]() -> long { return 8; });
  auto tree = Config::from_json5(kFixture);
  qurel::config::set_processor_count_source(previous);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const std::string exported = tree->to_json_text();
  const std::string shown = tree->display();
  EXPECT_EQ(exported, kExport);
  EXPECT_EQ(shown, kDisplay);
  for (std::string_view secret : {"S0VZLXNlY3JldC1rZXk=", "hunter2-secret", "PEM-secret-key", "tok-secret"}) {
    EXPECT_EQ(exported.find(secret), std::string::npos) << secret;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  // The secrets are still held, for the links that need them.
  EXPECT_EQ(lookup(*tree, "transport/auth/usrpwd/password"), R"("hunter2-secret")");
  // The export reads back as the same tree, secrets aside. (Without its withheld password
  // the user would fail the whole-tree check: the export is no way to copy credentials.)
  Config again = read_ok(exported);
  EXPECT_EQ(again.to_json_text(), exported);
  EXPECT_FALSE(again.validate_rec());
}

}  // namespace
}  // namespace config_fixture_test
