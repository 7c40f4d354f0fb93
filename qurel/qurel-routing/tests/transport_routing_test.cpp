// Routing over real transports: two nodes whose transport managers are built from their
// configurations and connected over loopback TCP, each transport attached to its node's
// gateway by the handler a runtime would install; and the threads that carry a put when the
// transport's caller path is on and off.
#include <qurel/config/config.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/transport_nodes.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>
#include <qurel/transport_test/writer_probe_link.hpp>

#include "routing_test_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace qurel::net::routing {
namespace detail::transport_routing_test {

using protocol::Reliability;
using testing::TestNode;
using testing::TransportNodes;
using test::key;
using transport_test::eventually;

template <class T>
std::vector<T> sent_of(const testing::RecordingEPrimitives& primitives) {
  std::vector<T> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* m = std::get_if<T>(&sent)) out.push_back(*m);
  }
  return out;
}

// The declarations of kind T sent to a session, in order.
template <class T>
std::vector<T> declared_of(const testing::RecordingEPrimitives& primitives) {
  std::vector<T> out;
  for (const auto& d : primitives.declares()) {
    if (const auto* m = std::get_if<T>(&d.msg.body)) out.push_back(*m);
  }
  return out;
}

std::vector<message::Push> pushes_of(const testing::RecordingEPrimitives& primitives) {
  std::vector<message::Push> out;
  for (const auto& p : sent_of<std::pair<message::Push, Reliability>>(primitives)) out.push_back(p.first);
  return out;
}

message::Push put(std::string_view expr, std::uint8_t fill) {
  auto push = std::get<message::Push>(
      transport_test::push(16, Reliability::Reliable, message::QoSType::default_qos(), fill).body);
  push.wire_expr = key(expr);
  return push;
}

// True once `node` routes `expr` toward a face other than a session: the declaration from the
// other node has arrived.
bool declared_from_peer(TestNode& node, std::string_view expr, bool queryable) {
  auto tables = node.tables()->tables.read();
  auto res = Resource::get_resource_ref(tables->data.root_res, expr);
  if (!res) return false;
  for (const auto& [id, ctx] : res->face_ctxs) {
    if (!ctx->face->is_local && (queryable ? ctx->queryable.has_value() : ctx->subscriber)) return true;
  }
  return false;
}

// True once `node` knows a token on `expr` held by a face other than a session.
bool declared_token_from_peer(TestNode& node, std::string_view expr) {
  auto tables = node.tables()->tables.read();
  auto res = Resource::get_resource_ref(tables->data.root_res, expr);
  if (!res) return false;
  for (const auto& [id, ctx] : res->face_ctxs) {
    if (!ctx->face->is_local && ctx->token) return true;
  }
  return false;
}

// The queryable session answers the last request it received: one reply on `expr`, then the
// final reply.
void answer_last_request(TestNode::Session& queryable, std::string_view expr) {
  const message::Request request = sent_of<message::Request>(*queryable.primitives).back();
  message::Response reply{.rid = request.id,
                          .wire_expr = key(expr),
                          .payload = message::Reply{},
                          .ext_qos = test::kQueryQos,
                          .ext_tstamp = std::nullopt,
                          .ext_respid = std::nullopt};
  queryable.face->send_response(reply);
  message::ResponseFinal done{.rid = request.id, .ext_qos = test::kQueryQos, .ext_tstamp = std::nullopt};
  queryable.face->send_response_final(done);
}

// Two nodes of `options` and B's transport to A, over which B (opening) authenticated to A
// (listening) as alice, by user name and password. Errors: the nodes', the connection's.
struct AliceNodes {
  std::unique_ptr<TransportNodes> nodes;
  // B's transport, A's.
  std::pair<transport::TransportUnicast, transport::TransportUnicast> transports;
};

QResult<AliceNodes> connect_as_alice(testing::TransportNodesOptions options) {
  options.pair.configure = [](config::Config& config, transport_test::Side side, const std::filesystem::path& dir) {
    if (side == transport_test::Side::Listener) {
      const auto dictionary = dir / "users";
      std::ofstream(dictionary) << "alice:wonderland\n";
      using std::filesystem::perms;
      std::filesystem::permissions(dictionary, perms::owner_read | perms::owner_write);
      config.transport.auth.usrpwd.dictionary_file = dictionary.string();
    } else {
      config.transport.auth.usrpwd.user = "alice";
      config.transport.auth.usrpwd.password = config::SecretString("wonderland");
    }
  };
  AliceNodes made{.nodes = QTRY(TransportNodes::create(std::move(options))), .transports = {}};
  made.transports = QTRY(made.nodes->connect());
  return made;
}

TEST(RoutingOverTcp, PutsAndQueriesCrossTwoNodes) {
  auto nodes = TransportNodes::create();
  ASSERT_TRUE(nodes) << nodes.error();
  TransportNodes& n = **nodes;
  ASSERT_TRUE(n.connect());
  ASSERT_EQ(n.a_events().demuxes().size(), 1u);
  ASSERT_EQ(n.b_events().demuxes().size(), 1u);

  TestNode::Session sub = n.b().session();
  test::declare(*sub.face, message::DeclareSubscriber{1, key("d/**")});
  TestNode::Session queryable = n.b().session();
  test::declare(*queryable.face, message::DeclareQueryable{2, key("q/**"), message::QueryableInfoType{true, 0}});
  ASSERT_TRUE(eventually([&] { return declared_from_peer(n.a(), "d/**", false); }));
  ASSERT_TRUE(eventually([&] { return declared_from_peer(n.a(), "q/**", true); }));

  // Two puts from a session of A arrive once each, in order.
  TestNode::Session pub = n.a().session();
  for (std::uint8_t fill : {0x01, 0x02}) {
    message::Push p = put("d/x", fill);
    pub.face->send_push(p, Reliability::Reliable);
  }
  ASSERT_TRUE(eventually([&] { return pushes_of(*sub.primitives).size() >= 2; }));
  const auto got = pushes_of(*sub.primitives);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(transport_test::push_payload(message::NetworkMessage(got[0]))[0], 0x01);
  EXPECT_EQ(transport_test::push_payload(message::NetworkMessage(got[1]))[0], 0x02);
  EXPECT_EQ(got[0].wire_expr.suffix(), "d/x");

  // A query from A gets B's reply and one final reply; a second query shows nothing more came.
  TestNode::Session querier = n.a().session();
  for (message::RequestId rid : {42u, 43u}) {
    message::Request q = test::request_of(rid, "q/k", test::kQueryQos);
    querier.face->send_request(q);
    ASSERT_TRUE(eventually([&] { return sent_of<message::Request>(*queryable.primitives).size() == rid - 41; }))
        << sent_of<message::Request>(*queryable.primitives).size() << " requests at B";
    answer_last_request(queryable, "q/k");
    ASSERT_TRUE(eventually([&] { return sent_of<message::ResponseFinal>(*querier.primitives).size() == rid - 41; }))
        << sent_of<message::ResponseFinal>(*querier.primitives).size() << " finals, "
        << sent_of<message::Response>(*querier.primitives).size() << " replies, "
        << sent_of<message::Request>(*queryable.primitives).size() << " requests at B";
  }
  const auto replies = sent_of<message::Response>(*querier.primitives);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].rid, 42u);
  const auto finals = sent_of<message::ResponseFinal>(*querier.primitives);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].rid, 42u);
  EXPECT_EQ(finals[1].rid, 43u);
}

// A token interest from a session of A, with B upstream over TCP: B's present token and
// DeclareFinal answer it, a later token follows, and an undeclaration withdraws it.
TEST(RoutingOverTcp, ATokenInterestSeesPresentAndLaterTokensOfThePeer) {
  auto nodes = TransportNodes::create();
  ASSERT_TRUE(nodes) << nodes.error();
  TransportNodes& n = **nodes;
  ASSERT_TRUE(n.connect());
  testing::mark_upstream(*n.a().tables(), *n.a_events().demuxes().at(0)->face().state);
  TestNode::Session on_a = n.a().session();
  TestNode::Session on_b = n.b().session();
  test::declare(*on_b.face, message::DeclareToken{1, key("t/one")});
  ASSERT_TRUE(eventually([&] { return declared_token_from_peer(n.a(), "t/one"); }));

  message::Interest interest =
      test::interest_of(5, message::InterestMode::CurrentFuture, message::InterestOptions::tokens(), "t/**");
  on_a.face->send_interest(interest);
  auto declares = [&] { return on_a.primitives->declares(); };
  auto has_final = [&] {
    for (const auto& d : declares()) {
      if (std::holds_alternative<message::DeclareFinal>(d.msg.body)) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(has_final));
  // The answers under the interest's id are the present token, then the DeclareFinal (the test
  // strategy may also have told the session of the token before, without an interest id).
  std::optional<message::EntityId> current;
  std::size_t answered = 0;
  for (const auto& d : declares()) {
    ++answered;
    if (d.msg.interest_id != std::optional<message::InterestId>(5)) continue;
    if (std::holds_alternative<message::DeclareFinal>(d.msg.body)) break;
    const auto* token = std::get_if<message::DeclareToken>(&d.msg.body);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->wire_expr.suffix(), "t/one");
    current = token->id;
  }
  ASSERT_TRUE(current);

  test::declare(*on_b.face, message::DeclareToken{2, key("t/two")});
  test::declare(*on_b.face, message::UndeclareToken{1, message::WireExpr::empty()});
  ASSERT_TRUE(eventually([&] { return declares().size() >= answered + 2; }));
  const auto later = declares();
  ASSERT_EQ(later.size(), answered + 2);
  const auto* second = std::get_if<message::DeclareToken>(&later[answered].msg.body);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wire_expr.suffix(), "t/two");
  const auto* gone = std::get_if<message::UndeclareToken>(&later[answered + 1].msg.body);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->id, *current);
}

// A token held by a session of B reaches an interested session of A; when B closes its
// transport, A hears it, closes B's face and withdraws the token from that session.
TEST(RoutingOverTcp, ATokenOfThePeerIsWithdrawnWhenThePeerClosesItsTransport) {
  auto nodes = TransportNodes::create();
  ASSERT_TRUE(nodes) << nodes.error();
  TransportNodes& n = **nodes;
  auto connected = n.connect();
  ASSERT_TRUE(connected) << connected.error();
  const FaceId b_face = n.a_events().demuxes().at(0)->face().state->id;

  TestNode::Session on_a = n.a().session();
  message::Interest interest =
      test::interest_of(3, message::InterestMode::CurrentFuture, message::InterestOptions::tokens(), "t/**");
  on_a.face->send_interest(interest);
  ASSERT_TRUE(eventually([&] { return !declared_of<message::DeclareFinal>(*on_a.primitives).empty(); }));

  TestNode::Session on_b = n.b().session();
  test::declare(*on_b.face, message::DeclareToken{1, key("t/one")});
  ASSERT_TRUE(eventually([&] { return !declared_of<message::DeclareToken>(*on_a.primitives).empty(); }));
  const auto told = declared_of<message::DeclareToken>(*on_a.primitives);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].wire_expr.suffix(), "t/one");
  EXPECT_TRUE(declared_of<message::UndeclareToken>(*on_a.primitives).empty());

  auto closed = transport_test::block_on_net(connected->first.close(message::close_reason::kGeneric));
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(eventually([&] { return !declared_of<message::UndeclareToken>(*on_a.primitives).empty(); }));
  const auto withdrawn = declared_of<message::UndeclareToken>(*on_a.primitives);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].id, told[0].id);
  EXPECT_FALSE(declared_token_from_peer(n.a(), "t/one"));
  EXPECT_FALSE(n.a().tables()->tables.read()->data.faces.contains(b_face));
}

// Access control on A, B authenticated by user name and password: declarations pass for the
// subject "alice", puts only on */ok/** for the subject of every TCP peer, and nothing else.
TEST(RoutingOverTcp, AccessControlFiltersAnAuthenticatedPeerBothWays) {
  testing::TransportNodesOptions options;
  options.a_config =
      "{mode: 'peer', id: 'a1', access_control: {enabled: true, default_permission: 'deny',"
      " rules: [{id: 'decls', messages: ['declare_subscriber', 'declare_queryable'], permission: 'allow',"
      "          key_exprs: ['**']},"
      "         {id: 'ok-puts', messages: ['put'], permission: 'allow', key_exprs: ['*/ok/**']}],"
      " subjects: [{id: 'alice', usernames: ['alice']}, {id: 'tcp', link_protocols: ['tcp']}],"
      " policies: [{rules: ['decls'], subjects: ['alice']}, {rules: ['ok-puts'], subjects: ['tcp']}]}}";
  auto alice = connect_as_alice(std::move(options));
  ASSERT_TRUE(alice) << alice.error();
  TransportNodes& n = *alice->nodes;
  auto auth = alice->transports.second.get_auth_ids();
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->username(), "alice");

  // Declarations are allowed for alice: each side learns the other's subscriber.
  TestNode::Session sub_a = n.a().session();
  test::declare(*sub_a.face, message::DeclareSubscriber{1, key("ba/**")});
  TestNode::Session sub_b = n.b().session();
  test::declare(*sub_b.face, message::DeclareSubscriber{1, key("ab/**")});
  TestNode::Session queryable_a = n.a().session();
  test::declare(*queryable_a.face, message::DeclareQueryable{2, key("q/**"), message::QueryableInfoType{true, 0}});
  ASSERT_TRUE(eventually([&] { return declared_from_peer(n.a(), "ab/**", false); }));
  ASSERT_TRUE(eventually([&] { return declared_from_peer(n.b(), "ba/**", false); }));
  ASSERT_TRUE(eventually([&] { return declared_from_peer(n.b(), "q/**", true); }));

  // Puts both ways: */no is denied (A's egress, A's ingress); */ok, sent after it on the same
  // transport, passes because the TCP subject allows it though alice's does not.
  struct Way {
    const char* prefix;
    TestNode& from;
    TestNode::Session& to;
  };
  for (Way way : {Way{"ab", n.a(), sub_b}, Way{"ba", n.b(), sub_a}}) {
    SCOPED_TRACE(way.prefix);
    const std::string prefix = way.prefix;
    TestNode::Session pub = way.from.session();
    message::Push denied = put(prefix + "/no/x", 0x01);
    pub.face->send_push(denied, Reliability::Reliable);
    message::Push allowed = put(prefix + "/ok/x", 0x02);
    pub.face->send_push(allowed, Reliability::Reliable);
    ASSERT_TRUE(eventually([&] { return !pushes_of(*way.to.primitives).empty(); }));
    const auto got = pushes_of(*way.to.primitives);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wire_expr.suffix(), prefix + "/ok/x");
  }

  // A query from B is denied at A's ingress: A answers it with its final reply at once, and
  // the queryable never sees it.
  TestNode::Session querier = n.b().session();
  message::Request q = test::request_of(7, "q/k", test::kQueryQos);
  querier.face->send_request(q);
  ASSERT_TRUE(eventually([&] { return !sent_of<message::ResponseFinal>(*querier.primitives).empty(); }));
  EXPECT_EQ(sent_of<message::ResponseFinal>(*querier.primitives).front().rid, 7u);
  EXPECT_TRUE(sent_of<message::Response>(*querier.primitives).empty());
  EXPECT_TRUE(sent_of<message::Request>(*queryable_a.primitives).empty());
}

// The options of the interests (with a future part) that `node` registered from its peer.
std::vector<std::uint8_t> interests_from_peer(TestNode& node, testing::RoutingEventHandler& events) {
  routing::FaceState& peer = *events.demuxes().at(0)->face().state;
  auto tables = node.tables()->tables.read();
  auto& hat = dynamic_cast<testing::FloodHat&>(*tables->hats[peer.region]);
  std::vector<std::uint8_t> options;
  for (const auto& [id, interest] : hat.face_hat(peer).remote_interests) options.push_back(interest.opts.as_u8());
  return options;
}

// Access control on A under default Deny, B authenticated as alice, with rules only for
// queryable declarations and queries: what it does not decide crosses A both ways. An interest
// without the token option reaches the peer and the peer's DeclareFinal comes back, while a
// token interest is refused and still ended by a DeclareFinal; an OAM reaches A's strategy; a
// final reply passes while the reply before it is denied. (Key-expression declarations pass
// too: the forwarded interests and the queryables name their keys by declared ids.)
TEST(RoutingOverTcp, AccessControlPassesWhatItDoesNotDecide) {
  testing::TransportNodesOptions options;
  // A current interest that nothing answers ends only after this: long past any wait here.
  const std::string slow_interests = "routing: {interests: {timeout: 600000}}";
  options.a_config =
      "{mode: 'peer', id: 'a1', " + slow_interests + ", access_control: {enabled: true, default_permission: 'deny',"
      " rules: [{id: 'decls', messages: ['declare_queryable'], permission: 'allow', key_exprs: ['**']},"
      "         {id: 'queries', messages: ['query'], permission: 'allow', key_exprs: ['q/**']}],"
      " subjects: [{id: 'alice', usernames: ['alice']}], policies: [{rules: ['decls', 'queries'], subjects: ['alice']}]}}";
  options.b_config = "{mode: 'peer', id: 'b2', " + slow_interests + "}";
  auto alice = connect_as_alice(std::move(options));
  ASSERT_TRUE(alice) << alice.error();
  TransportNodes& n = *alice->nodes;
  testing::mark_upstream(*n.a().tables(), *n.a_events().demuxes().at(0)->face().state);
  testing::mark_upstream(*n.b().tables(), *n.b_events().demuxes().at(0)->face().state);

  struct Way {
    const char* name;
    TestNode& from;
    TestNode& to;
    testing::RoutingEventHandler& to_events;
    std::string prefix;
  };
  const Way a_to_b{"A to B, through A's egress", n.a(), n.b(), n.b_events(), "ab"};
  const Way b_to_a{"B to A, through A's ingress", n.b(), n.a(), n.a_events(), "ba"};

  // Interests, forwarded upstream to the peer: the token one first, on the same transport.
  for (const Way& way : {a_to_b, b_to_a}) {
    SCOPED_TRACE(way.name);
    TestNode::Session asking = way.from.session();
    for (auto [id, options] : {std::pair{1, message::InterestOptions::kTokens},
                               std::pair{2, message::InterestOptions::kSubscribers}}) {
      message::Interest interest = test::interest_of(id, message::InterestMode::CurrentFuture,
                                                     message::InterestOptions(options), "i/**");
      asking.face->send_interest(interest);
    }
    auto final_for = [&](message::InterestId id) {
      for (const auto& d : asking.primitives->declares()) {
        if (d.msg.interest_id == std::optional(id) && std::holds_alternative<message::DeclareFinal>(d.msg.body)) {
          return true;
        }
      }
      return false;
    };
    // The subscriber interest's DeclareFinal came from the peer, which had registered it (and
    // seen the token interest before it, had that passed).
    ASSERT_TRUE(eventually([&] { return final_for(2); }));
    EXPECT_EQ(interests_from_peer(way.to, way.to_events),
              std::vector<std::uint8_t>{message::InterestOptions::kSubscribers});
    // The refused token interest is ended at A, without waiting for the peer (on A's egress by
    // the clean-up task of its pending interest, which may run after the peer's answer came).
    EXPECT_TRUE(eventually([&] { return final_for(1); }));
  }

  // OAM from B reaches the strategy of A's region of B.
  message::NetworkMessage oam(message::Oam{.id = 7, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = {},
                                           .body = std::uint64_t{42}});
  auto scheduled = alice->transports.first.schedule(oam);
  ASSERT_TRUE(scheduled && *scheduled);
  auto oams = [&] {
    auto tables = n.a().tables()->tables.read();
    return dynamic_cast<testing::FloodHat&>(*tables->hats[Region::north()]).records().oams;
  };
  ASSERT_TRUE(eventually([&] { return !oams().empty(); }));
  EXPECT_EQ(oams().at(0).second.id, 7);

  // A query each way reaches its queryable; the reply is denied (no rule allows replies) and
  // the final reply behind it passes.
  for (const Way& way : {a_to_b, b_to_a}) {
    SCOPED_TRACE(way.name);
    const std::string keys = "q/" + way.prefix;
    TestNode::Session queryable = way.to.session();
    test::declare(*queryable.face,
                  message::DeclareQueryable{1, key(keys + "/**"), message::QueryableInfoType{true, 0}});
    ASSERT_TRUE(eventually([&] { return declared_from_peer(way.from, keys + "/**", true); }));
    TestNode::Session querier = way.from.session();
    message::Request q = test::request_of(9, keys + "/k", test::kQueryQos);
    querier.face->send_request(q);
    ASSERT_TRUE(eventually([&] { return !sent_of<message::Request>(*queryable.primitives).empty(); }));
    answer_last_request(queryable, keys + "/k");
    ASSERT_TRUE(eventually([&] { return !sent_of<message::ResponseFinal>(*querier.primitives).empty(); }));
    EXPECT_EQ(sent_of<message::ResponseFinal>(*querier.primitives).front().rid, 9u);
    EXPECT_TRUE(sent_of<message::Response>(*querier.primitives).empty());
  }
}

// Forwards a transport's events to the DeMux once it exists (the face is made after the
// transport): what arrives earlier waits for it on the reading thread.
class LateDeMux final : public transport::TransportPeerEventHandler {
 public:
  void bind(std::shared_ptr<primitives::DeMux> demux) {
    {
      std::lock_guard lock(mutex_);
      demux_ = std::move(demux);
    }
    bound_.notify_all();
  }
  QResult<void> handle_message(message::NetworkMessage msg) override { return target()->handle_message(std::move(msg)); }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override { target()->closed(); }

 private:
  std::shared_ptr<primitives::DeMux> target() {
    std::unique_lock lock(mutex_);
    bound_.wait(lock, [&] { return demux_ != nullptr; });
    return demux_;
  }
  std::mutex mutex_;
  std::condition_variable bound_;
  std::shared_ptr<primitives::DeMux> demux_;
};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class RoutingThreads : public ::testing::TestWithParam<bool> {};

TEST_P(RoutingThreads, ThePublisherWritesThePutAndTheReaderDeliversIt) {
  const bool caller_writes = GetParam();
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto a_in = std::make_shared<LateDeMux>();
  auto b_in = std::make_shared<LateDeMux>();
  std::shared_ptr<transport_test::WriterProbeLink> probe;
  const transport_test::SurfacePair pair({.caller_writes = caller_writes,
                                          .a_callback = a_in,
                                          .b_callback = b_in,
                                          .wrap_a_link = [&](links::LinkUnicast link) {
                                            probe = std::make_shared<transport_test::WriterProbeLink>(std::move(link));
                                            return links::LinkUnicast::single(probe);
                                          }});
  auto demux_a =
      primitives::attach_unicast_transport(a->gateway(), pair.a(), Region::north(), protocol::Bound::North);
  auto demux_b =
      primitives::attach_unicast_transport(b->gateway(), pair.b(), Region::north(), protocol::Bound::North);
  ASSERT_TRUE(demux_a && demux_b);
  a_in->bind(*demux_a);
  b_in->bind(*demux_b);

  TestNode::Session sub = b->session();
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> delivered_on;
  sub.primitives->set_on_send([&](const testing::RecordingEPrimitives::Sent& sent) {
    if (!std::holds_alternative<std::pair<message::Push, Reliability>>(sent)) return;
    std::lock_guard lock(mutex);
    delivered_on.emplace_back(std::this_thread::get_id(), thread_name());
  });
  test::declare(*sub.face, message::DeclareSubscriber{1, key("t/**")});
  ASSERT_TRUE(eventually([&] { return declared_from_peer(*a, "t/**", false); }));

  TestNode::Session pub = a->session();
  probe->clear();
  message::Push p = put("t/x", 0x07);
  pub.face->send_push(p, Reliability::Reliable);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !delivered_on.empty();
  }));
  const auto writers = probe->writers();
  ASSERT_FALSE(writers.empty());
  if (caller_writes) {
    EXPECT_EQ(writers.front().id, std::this_thread::get_id());
  } else {
    EXPECT_NE(writers.front().id, std::this_thread::get_id());
    EXPECT_TRUE(writers.front().name.starts_with("tx-")) << writers.front().name;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(delivered_on.size(), 1u);
  // Routed on the thread that read the socket: not the test's, not B's delivery thread.
  EXPECT_NE(delivered_on[0].first, std::this_thread::get_id());
  EXPECT_NE(delivered_on[0].first, b->delivery_thread_id());
  EXPECT_TRUE(delivered_on[0].second.starts_with("rx-")) << delivered_on[0].second;
}

INSTANTIATE_TEST_SUITE_P(CallerPath, RoutingThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "CallerWrites" : "LoopWrites";
                         });

}  // namespace detail::transport_routing_test
}  // namespace qurel::net::routing
