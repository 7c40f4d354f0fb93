// The session admin space: its records and keys, the answers to the session's own gets over a
// runtime whose transports the test lists, the events of transports driven by hand, then two
// nodes over TCP loopback.
#include <qurel/api/info.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin.hpp"
#include "peer_support.hpp"
#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

// Named apart: the test sources are compiled in batches.
namespace qurel::admin_test {
namespace {

using api::testing::FakeRuntime;
using test::qid_of;
using test::Samples;
using test::tcp_link;
using test::text_of;

protocol::Locator loc(std::string_view text) { return protocol::Locator::from_str(text).value(); }

// ---- Records and keys.

TEST(SessionAdminRecords, RecordsAreCompactJsonInMemberOrder) {
  const info::Link full{.qid = qid_of(1),
                        .src = loc("udp/10.0.0.1:7447"),
                        .dst = loc("udp/10.0.0.2:7447"),
                        .group = loc("udp/224.0.0.224:7446"),
                        .mtu = 1500,
                        .is_streamed = false,
                        .interfaces = {"eth0", "lo"},
                        .auth_identifier = "robot-7",
                        .priorities = std::pair<std::uint8_t, std::uint8_t>{1, 6},
                        .reliability = protocol::Reliability::BestEffort};
  info::Link bare = full;
  bare.group = std::nullopt;
  bare.interfaces = {};
  bare.auth_identifier = std::nullopt;
  bare.priorities = std::nullopt;
  bare.reliability = std::nullopt;
  info::Link out_of_range = bare;
  out_of_range.priorities = std::pair<std::uint8_t, std::uint8_t>{0, 8};
  out_of_range.reliability = protocol::Reliability::Reliable;
  const struct {
    const char* name;
    QResult<std::string> text;
    const char* expected;
  } rows[] = {
      {"transport",
       TransportJson::from({.qid = qid_of(0xab), .whatami = protocol::WhatAmI::Router, .is_qos = true, .is_shm = false})
           .dump(),
       R"({"qid":"ab","whatami":"router","is_qos":true,"is_shm":false})"},
      {"client transport with shared memory",
       TransportJson::from({.qid = qid_of(2), .whatami = protocol::WhatAmI::Client, .is_shm = true}).dump(),
       R"({"qid":"2","whatami":"client","is_qos":false,"is_shm":true})"},
      {"every member", LinkJson::from(full).dump(),
       R"({"src":"udp/10.0.0.1:7447","dst":"udp/10.0.0.2:7447","group":"udp/224.0.0.224:7446","mtu":1500,)"
       R"("is_streamed":false,"interfaces":["eth0","lo"],"auth_identifier":"robot-7",)"
       R"("priorities":{"start":"RealTime","end":"DataLow"},"reliability":"BestEffort"})"},
      {"absent members", LinkJson::from(bare).dump(),
       R"({"src":"udp/10.0.0.1:7447","dst":"udp/10.0.0.2:7447","group":null,"mtu":1500,"is_streamed":false,)"
       R"("interfaces":[],"auth_identifier":null})"},
      {"a priority outside the range", LinkJson::from(out_of_range).dump(),
       R"({"src":"udp/10.0.0.1:7447","dst":"udp/10.0.0.2:7447","group":null,"mtu":1500,"is_streamed":false,)"
       R"("interfaces":[],"auth_identifier":null,"priorities":{"start":"Control","end":"Data"},"reliability":"Reliable"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.text.has_value()) << row.text.error();
    EXPECT_EQ(*row.text, row.expected);
  }
  // A peer's certificate may name it in bytes that are not UTF-8: no record then, not a bad one.
  info::Link foreign = bare;
  foreign.auth_identifier = std::string("cn-\xff");
  EXPECT_FALSE(LinkJson::from(foreign).dump().has_value());
}

info::Link cross_check_link() {
  return info::Link{.qid = qid_of(1),
                    .src = loc("tcp/127.0.0.1:7447"),
                    .dst = loc("tcp/127.0.0.1:50000"),
                    .group = std::nullopt,
                    .mtu = 65535,
                    .is_streamed = true,
                    .interfaces = {},
                    .auth_identifier = std::nullopt,
                    .priorities = std::pair<std::uint8_t, std::uint8_t>{0, 7},
                    .reliability = protocol::Reliability::Reliable};
}

TEST(SessionAdminKeys, TheLinkIdIsSipHashOfEveryFieldOfTheRecord) {
  const info::Link base = cross_check_link();
  EXPECT_EQ(admin::link_id(base), 13220515821454529625ULL);
  EXPECT_EQ(admin::ke_link(base), "link/13220515821454529625");
  EXPECT_EQ(admin::ke_transport({.qid = qid_of(0x1f), .is_multicast = false}), "transport/unicast/1f");
  EXPECT_EQ(admin::ke_transport({.qid = qid_of(0x1f), .is_multicast = true}), "transport/multicast/1f");

  // Each change of the record changes the id; framed texts keep neighbouring fields apart.
  const struct {
    const char* name;
    void (*change)(info::Link&);
  } changes[] = {
      {"qid", [](info::Link& l) { l.qid = qid_of(2); }},
      {"src", [](info::Link& l) { l.src = loc("tcp/127.0.0.1:7448"); }},
      {"dst", [](info::Link& l) { l.dst = loc("tcp/127.0.0.1:50001"); }},
      {"group", [](info::Link& l) { l.group = loc("udp/224.0.0.224:7446"); }},
      {"mtu", [](info::Link& l) { l.mtu = 1500; }},
      {"is_streamed", [](info::Link& l) { l.is_streamed = false; }},
      {"an interface", [](info::Link& l) { l.interfaces = {"lo"}; }},
      {"interfaces split otherwise", [](info::Link& l) { l.interfaces = {"l", "o"}; }},
      {"auth_identifier", [](info::Link& l) { l.auth_identifier = "peer"; }},
      {"an empty auth_identifier", [](info::Link& l) { l.auth_identifier = ""; }},
      {"priorities", [](info::Link& l) { l.priorities = std::pair<std::uint8_t, std::uint8_t>{0, 6}; }},
      {"no priorities", [](info::Link& l) { l.priorities = std::nullopt; }},
      {"reliability", [](info::Link& l) { l.reliability = protocol::Reliability::BestEffort; }},
      {"no reliability", [](info::Link& l) { l.reliability = std::nullopt; }},
  };
  std::vector<std::uint64_t> seen{admin::link_id(base)};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    info::Link changed = base;
    c.change(changed);
    const std::uint64_t id = admin::link_id(changed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);
    seen.push_back(id);
  }
}

// ---- A session over a runtime whose transports the test lists.

struct Answer {
  std::string key;
  std::string payload;
  friend bool operator==(const Answer&, const Answer&) = default;
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.key << " " << a.payload; }

// The replies of a get, in their order; every one must be a JSON value reply.
std::vector<Answer> answers_of(const std::vector<Reply>& replies) {
  std::vector<Answer> out;
  for (const Reply& r : replies) {
    if (!r.ok()) {
      ADD_FAILURE() << "error reply " << text_of(r.err()->payload);
      continue;
    }
    EXPECT_EQ(r.ok()->encoding, Encoding::predefined("application/json"));
    out.push_back({r.ok()->key_expr.to_string(), text_of(r.ok()->payload)});
  }
  return out;
}

// The answers of a session's own get (over a fake runtime it ends at once).
std::vector<Answer> local_get(const Session& s, const std::string& selector) {
  auto rx = s.get(selector)
                .allowed_destination(Locality::SessionLocal)
                .consolidation(QueryConsolidation{ConsolidationMode::None})
                .wait();
  EXPECT_TRUE(rx.has_value()) << rx.error();
  if (!rx) return {};
  test::Drained got = test::take_now(*rx);
  EXPECT_TRUE(got.ended);
  return answers_of(got.replies);
}

struct ListedNode {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  Session session = Session::init(runtime);
  std::string prefix = fmt::format("@/{}/session", runtime->qid());

  std::string transport_key(const transport::TransportPeer& p, bool multicast) const {
    return prefix + "/" + admin::ke_transport(info::Transport::from_peer(p, multicast));
  }
  std::string link_key(const transport::TransportPeer& p, bool multicast, const links::Link& l) const {
    return transport_key(p, multicast) + "/" + admin::ke_link(info::Link::new_(p.qid, l, p.is_qos));
  }
  Answer transport_answer(const transport::TransportPeer& p, bool multicast) const {
    return {transport_key(p, multicast), TransportJson::from(info::Transport::from_peer(p, multicast)).dump().value()};
  }
  Answer link_answer(const transport::TransportPeer& p, bool multicast, const links::Link& l) const {
    return {link_key(p, multicast, l), LinkJson::from(info::Link::new_(p.qid, l, p.is_qos)).dump().value()};
  }
  transport::TransportEventHandler& handler() const { return *runtime->handlers().at(0); }
};

TEST(SessionAdminQueries, EachMatchingTransportAndLinkAnswersOnItsKey) {
  ListedNode node;
  const links::Link l1 = tcp_link("tcp/127.0.0.1:1001", "tcp/127.0.0.1:7447");
  const links::Link l2 = tcp_link("tcp/127.0.0.1:1002", "tcp/127.0.0.1:7447");
  const links::Link l3 = tcp_link("tcp/127.0.0.1:1003", "tcp/127.0.0.1:7448");
  links::Link lm = tcp_link("udp/127.0.0.1:1004", "udp/224.0.0.224:7446");
  lm.is_streamed = false;
  const transport::TransportPeer p1{.qid = qid_of(0x71), .whatami = protocol::WhatAmI::Router, .is_qos = true,
                                    .links = {l1, l2}};
  const transport::TransportPeer p2{.qid = qid_of(0x72), .whatami = protocol::WhatAmI::Peer, .is_qos = false,
                                    .links = {l3}};
  const transport::TransportPeer p1_on_group{.qid = p1.qid, .whatami = protocol::WhatAmI::Peer, .links = {lm}};
  node.runtime->set_peers({{p1, false}, {p2, false}, {p1_on_group, true}});

  const std::string q = fmt::format("{}", node.runtime->qid());
  const std::string adv = fmt::format("@adv/pub/{}/_/_/@/@/{}/session", q, q);
  const std::vector<Answer> everything = {
      node.transport_answer(p1, false),    node.link_answer(p1, false, l1), node.link_answer(p1, false, l2),
      node.transport_answer(p2, false),    node.link_answer(p2, false, l3), node.transport_answer(p1_on_group, true),
      node.link_answer(p1_on_group, true, lm)};
  const struct {
    const char* name;
    std::string selector;
    std::vector<Answer> expected;
  } rows[] = {
      {"the whole space", node.prefix + "/**", everything},
      {"unicast transports only", node.prefix + "/transport/unicast/*",
       {node.transport_answer(p1, false), node.transport_answer(p2, false)}},
      {"one peer's links on every transport", fmt::format("{}/transport/*/{}/link/*", node.prefix, p1.qid),
       {node.link_answer(p1, false, l1), node.link_answer(p1, false, l2), node.link_answer(p1_on_group, true, lm)}},
      {"one link", node.link_key(p2, false, l3), {node.link_answer(p2, false, l3)}},
      {"another node's space", "@/99/session/**", {}},
      {"the advertisement key refuses replies on other keys", adv + "/**", {}},
      {"the advertisement key with _anyke", adv + "/**?_anyke", everything},
      {"the advertisement key names a transport", adv + "/transport/multicast/*?_anyke",
       {node.transport_answer(p1_on_group, true)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(local_get(node.session, row.selector), row.expected);
  }
  // Every answer is the session's own: nothing was declared to routing or sent through it.
  EXPECT_TRUE(node.runtime->faces()[0].face->received().empty());
}

TEST(SessionAdminQueries, ALinkRecordThatCannotBeWrittenIsLeftOut) {
  ListedNode node;
  links::Link tls = tcp_link("tls/127.0.0.1:1001", "tls/127.0.0.1:7447");
  tls.auth_identifier = links::LinkAuthId::tls(std::string("cn-\xff"));
  const links::Link plain = tcp_link("tcp/127.0.0.1:1002", "tcp/127.0.0.1:7447");
  const transport::TransportPeer p{.qid = qid_of(0x33), .whatami = protocol::WhatAmI::Router, .links = {tls, plain}};
  node.runtime->set_peers({{p, false}});
  EXPECT_EQ(local_get(node.session, node.prefix + "/**"),
            (std::vector<Answer>{node.transport_answer(p, false), node.link_answer(p, false, plain)}));
}

// ---- Events of transports driven by hand.

struct Seen {
  std::string key;
  SampleKind kind;
  std::string payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.kind == SampleKind::Put ? "Put " : "Delete ") << s.key << " " << s.payload;
}

std::vector<Seen> seen_of(const std::vector<Sample>& samples) {
  std::vector<Seen> out;
  for (const Sample& s : samples) {
    // A delete carries no encoding.
    if (s.kind == SampleKind::Put) {
      EXPECT_EQ(s.encoding, Encoding::predefined("application/json"));
    }
    out.push_back({s.key_expr.to_string(), s.kind, text_of(s.payload)});
  }
  return out;
}

TEST(SessionAdminEvents, TransportsAndLinksArePutThenDeletedForTheSessionAlone) {
  ListedNode node;
  Session other = Session::init(node.runtime);
  Samples mine, everything_of_other;
  Subscriber sub = test::subscribe(node.session, node.prefix + "/**", mine);
  Subscriber other_sub = test::subscribe(other, "**", everything_of_other);
  const links::Link l = tcp_link("tcp/127.0.0.1:1001", "tcp/127.0.0.1:7447");
  const transport::TransportPeer p{.qid = qid_of(0x44), .whatami = protocol::WhatAmI::Client, .is_qos = true,
                                   .links = {l}};
  node.runtime->set_peers({{p, false}});

  auto on_peer = node.handler().new_unicast(p, transport::TransportUnicast{});
  ASSERT_TRUE(on_peer.has_value());
  (*on_peer)->new_link(l);
  (*on_peer)->del_link(l);
  (*on_peer)->closed();

  const Answer t = node.transport_answer(p, false);
  const Answer lr = node.link_answer(p, false, l);
  EXPECT_EQ(seen_of(mine.get()), (std::vector<Seen>{{t.key, SampleKind::Put, t.payload},
                                                    {lr.key, SampleKind::Put, lr.payload},
                                                    {lr.key, SampleKind::Delete, ""},
                                                    {t.key, SampleKind::Delete, ""}}));
  EXPECT_TRUE(everything_of_other.get().empty());
  // Published to the session alone: nothing went through the routing face.
  for (const auto& received : node.runtime->faces()[0].face->received()) {
    EXPECT_FALSE((std::holds_alternative<std::pair<message::Push, protocol::Reliability>>(received)));
  }
}

TEST(SessionAdminEvents, ALinkIsKeyedUnderTheUnicastTransportOfItsPeerWhenThereIsOne) {
  ListedNode node;
  Samples mine;
  Subscriber sub = test::subscribe(node.session, node.prefix + "/**", mine);
  links::Link on_group = tcp_link("udp/127.0.0.1:1004", "udp/224.0.0.224:7446");
  on_group.is_streamed = false;
  const transport::TransportPeer p{.qid = qid_of(0x55), .whatami = protocol::WhatAmI::Peer,
                                   .links = {tcp_link("tcp/127.0.0.1:1", "tcp/127.0.0.1:2")}};
  node.runtime->set_peers({{p, false}, {p, true}});

  auto group = node.handler().new_multicast(transport::TransportMulticast{});
  ASSERT_TRUE(group.has_value());
  auto on_peer = (*group)->new_peer(p);
  ASSERT_TRUE(on_peer.has_value());
  (*on_peer)->new_link(on_group);

  const auto seen = seen_of(mine.get());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key, node.transport_key(p, true));
  EXPECT_EQ(seen[1].key, node.link_key(p, false, on_group));
}

TEST(SessionAdminEvents, ALinkOfAPeerWithoutAListedTransportIsOnlyLogged) {
  ListedNode node;
  Samples mine;
  Subscriber sub = test::subscribe(node.session, node.prefix + "/**", mine);
  const transport::TransportPeer p{.qid = qid_of(0x66), .whatami = protocol::WhatAmI::Router};
  auto on_peer = node.handler().new_unicast(p, transport::TransportUnicast{});
  ASSERT_TRUE(on_peer.has_value());
  log::CaptureSink sink;
  (*on_peer)->new_link(tcp_link("tcp/127.0.0.1:1", "tcp/127.0.0.1:2"));
  bool warned = false;
  for (const auto& line : sink.lines()) {
    warned |= line.level == log::Level::warn && line.text == "Unable to find transport for link event: 66";
  }
  EXPECT_TRUE(warned);
  const auto seen = seen_of(mine.get());
  ASSERT_EQ(seen.size(), 1u);  // the transport's own Put
  EXPECT_EQ(seen[0].key, node.transport_key(p, false));
}

TEST(SessionAdminEvents, ALinkRecordThatCannotBeWrittenIsPutEmpty) {
  ListedNode node;
  Samples mine;
  Subscriber sub = test::subscribe(node.session, node.prefix + "/**", mine);
  links::Link tls = tcp_link("tls/127.0.0.1:1001", "tls/127.0.0.1:7447");
  tls.auth_identifier = links::LinkAuthId::tls(std::string("cn-\xff"));
  const transport::TransportPeer p{.qid = qid_of(0x77), .whatami = protocol::WhatAmI::Router, .links = {tls}};
  node.runtime->set_peers({{p, false}});
  auto on_peer = node.handler().new_unicast(p, transport::TransportUnicast{});
  (*on_peer)->new_link(tls);
  const auto seen = seen_of(mine.get());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Seen{node.link_key(p, false, tls), SampleKind::Put, ""}));
}

// ---- Two nodes over TCP loopback.

config::Config tcp_node_config(std::string_view extra) {
  return config::Config::from_json5(fmt::format("{{mode: 'peer', scouting: {{multicast: {{enabled: false}}}}, "
                                                "transport: {{shared_memory: {{enabled: false}}, unicast: {{{}}}}}}}",
                                                extra))
      .value();
}

std::vector<Answer> get_all(const Session& s, const std::string& selector) {
  auto rx = s.get(selector).consolidation(QueryConsolidation{ConsolidationMode::None}).wait();
  EXPECT_TRUE(rx.has_value()) << rx.error();
  if (!rx) return {};
  test::Drained got = test::drain(*rx);
  EXPECT_TRUE(got.ended);
  return answers_of(got.replies);
}

TEST(SessionAdminOverTcp, ATransportOfTwoLinksIsAnsweredAndPublishedToItsOwnSessionOnly) {
  const struct {
    const char* name;
    const char* unicast;  // both nodes' unicast settings
    bool is_qos;
  } rows[] = {{"with QoS", "max_links: 2", true}, {"without QoS", "max_links: 2, qos: {enabled: false}", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the sessions, so that they outlive them: the transport's end reaches
    // them while the sessions close.
    Samples on_a, b_on_a_space, b_everything;
    auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
    QResult<Session> a = open(tcp_node_config(row.unicast), [endpoint](const net::runtime::Runtime& rt)
                                                                 -> asio::awaitable<QResult<void>> {
      auto locator =
          co_await net::runtime::manager(rt).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value());
      if (!locator) co_return std::unexpected(std::move(locator.error()));
      *endpoint = locator->to_endpoint();
      co_return QResult<void>{};
    });
    ASSERT_TRUE(a.has_value()) << a.error();
    const std::string prefix = fmt::format("@/{}/session", a->qid());
    std::optional<Subscriber> sub_a = test::subscribe(*a, prefix + "/**", on_a);

    // The second open to the same node adds a link to the transport the first made.
    std::optional<QResult<Session>> b = open(tcp_node_config(row.unicast), [to = endpoint->value()](
                                                                               const net::runtime::Runtime& rt)
                                                                               -> asio::awaitable<QResult<void>> {
      for (int i = 0; i < 2; ++i) {
        auto opened = co_await net::runtime::manager(rt).open_transport_unicast(to);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
      }
      co_return QResult<void>{};
    });
    ASSERT_TRUE(b->has_value()) << b->error();
    std::optional<Subscriber> b_sub = test::subscribe(**b, prefix + "/**", b_on_a_space);
    std::optional<Subscriber> b_all = test::subscribe(**b, "**", b_everything);
    const std::string b_qid = fmt::format("{}", (**b).qid());

    const std::vector<Seen> opened = seen_of(on_a.wait_for(3));
    ASSERT_EQ(opened.size(), 3u);
    const std::string transport_key = prefix + "/transport/unicast/" + b_qid;
    EXPECT_EQ(opened[0], (Seen{transport_key, SampleKind::Put,
                               fmt::format(R"({{"qid":"{}","whatami":"peer","is_qos":{},"is_shm":false}})", b_qid,
                                           row.is_qos)}));
    for (const Seen& link : {opened[1], opened[2]}) {
      EXPECT_EQ(link.kind, SampleKind::Put);
      EXPECT_TRUE(link.key.starts_with(transport_key + "/link/")) << link.key;
      EXPECT_EQ(link.payload.find(R"("priorities":{"start":"Control","end":"Background"})") != std::string::npos,
                row.is_qos)
          << link.payload;
      EXPECT_EQ(link.payload.find(R"("reliability":"Reliable")") != std::string::npos, row.is_qos) << link.payload;
    }
    EXPECT_NE(opened[1].key, opened[2].key);

    // The answers carry the same keys and records as the events.
    const std::vector<Answer> links = {{opened[1].key, opened[1].payload}, {opened[2].key, opened[2].payload}};
    std::vector<Answer> everything = {{opened[0].key, opened[0].payload}};
    std::vector<Answer> all = get_all(*a, prefix + "/**");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], everything[0]);
    // The transport lists its links in its own order, which the events need not follow.
    EXPECT_TRUE((std::vector<Answer>{all[1], all[2]} == links) || (std::vector<Answer>{all[2], all[1]} == links));
    EXPECT_EQ(get_all(*a, prefix + "/transport/unicast/*"), everything);
    EXPECT_EQ(get_all(*a, fmt::format("{}/transport/*/{}/link/*", prefix, b_qid)),
              (std::vector<Answer>{all[1], all[2]}));

    // Another node sees nothing of it: neither its subscribers nor its gets.
    EXPECT_EQ(get_all(**b, prefix + "/**"), std::vector<Answer>{});
    for (const Sample& s : b_everything.get()) {
      EXPECT_FALSE(s.key_expr.as_str().starts_with(prefix)) << s.key_expr.as_str();
    }

    b.reset();  // the remote side closes: both links, then the transport
    const std::vector<Seen> closed = seen_of(on_a.wait_for(6));
    ASSERT_EQ(closed.size(), 6u);
    std::vector<std::string> deleted_links;
    for (std::size_t i = 3; i < 5; ++i) {
      EXPECT_EQ(closed[i].kind, SampleKind::Delete);
      EXPECT_EQ(closed[i].payload, "");
      deleted_links.push_back(closed[i].key);
    }
    std::sort(deleted_links.begin(), deleted_links.end());
    std::vector<std::string> put_links = {opened[1].key, opened[2].key};
    std::sort(put_links.begin(), put_links.end());
    EXPECT_EQ(deleted_links, put_links);
    EXPECT_EQ(closed[5], (Seen{transport_key, SampleKind::Delete, ""}));
    EXPECT_TRUE(b_on_a_space.get().empty());
  }
}

TEST(SessionAdminOverTcp, NoRecordCarriesTheListenerKeyOrAPassword) {
  const test_pki::TestCa ca = test_pki::TestCa::root();
  const test_pki::IssuedCert server = ca.server();
  // The key's body, without the PEM armour every key shares.
  const std::string key_body = server.key_pem.substr(server.key_pem.find('\n') + 1, 40);
  // Both nodes prove the password to each other: it is in both configurations.
  const std::string dictionary = ::testing::TempDir() + "session_admin_usrpwd.txt";
  {
    std::ofstream out(dictionary, std::ios::trunc);
    out << "operator:hunter2-secret\n";
  }
  ::chmod(dictionary.c_str(), 0600);
  const auto auth_config = [&](bool with_dictionary) {
    return config::Config::from_json5(
               fmt::format("{{mode: 'peer', scouting: {{multicast: {{enabled: false}}}}, transport: {{shared_memory: "
                           "{{enabled: false}}, auth: {{usrpwd: {{user: 'operator', password: 'hunter2-secret'{}}}}}}}}}",
                           with_dictionary ? fmt::format(", dictionary_file: '{}'", dictionary) : ""))
        .value();
  };
  Samples on_a;
  auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
  QResult<Session> a = open(
      auth_config(true),
      [&](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
        auto listen_at = protocol::EndPoint::from_str("tls/127.0.0.1:0#listen_private_key_raw=" + server.key_pem +
                                                      ";listen_certificate_raw=" + server.chain_pem);
        if (!listen_at) co_return std::unexpected(std::move(listen_at.error()));
        auto locator = co_await net::runtime::manager(rt).add_listener(*listen_at);
        if (!locator) co_return std::unexpected(std::move(locator.error()));
        *endpoint = locator->to_endpoint();
        co_return QResult<void>{};
      });
  ASSERT_TRUE(a.has_value()) << a.error();
  const std::string prefix = fmt::format("@/{}/session", a->qid());
  std::optional<Subscriber> sub = test::subscribe(*a, prefix + "/**", on_a);
  const auto dial =
      protocol::EndPoint::from_str(fmt::format("{}#root_ca_certificate_raw={}", endpoint->value(), ca.cert_pem()));
  ASSERT_TRUE(dial.has_value()) << dial.error();
  std::optional<QResult<Session>> b =
      open(auth_config(false), [to = *dial](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
        auto opened = co_await net::runtime::manager(rt).open_transport_unicast(to);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return QResult<void>{};
      });
  ASSERT_TRUE(b->has_value()) << b->error();
  std::vector<std::string> texts;
  for (const Seen& s : seen_of(on_a.wait_for(2))) texts.push_back(s.key + " " + s.payload);
  for (const Answer& r : get_all(*a, prefix + "/**")) texts.push_back(r.key + " " + r.payload);
  ASSERT_EQ(texts.size(), 4u);  // the transport and its TLS link, as events and as answers
  EXPECT_NE(texts[1].find(R"("src":"tls/127.0.0.1:)"), std::string::npos) << texts[1];
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(key_body), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qurel::admin_test
