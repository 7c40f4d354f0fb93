// Both handshakes between two managers over TCP loopback, and the accepting side against a
// scripted peer that writes the messages itself: what the two sides agree, what the acceptor
// refuses and tells, and how many handshakes it lets wait.
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/unicast/establishment/compute_sn.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/rsa_pem.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "manager.hpp"
#include "unicast/establishment/negotiation.hpp"

namespace qurel::transport::establishment_tests {

using namespace std::chrono_literals;
using transport_test::block_on_net;
namespace close_reason = message::close_reason;

protocol::EndPoint ep(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

using transport_test::eventually;

TransportConfigUnicast config_of(const TransportUnicast& transport) {
  return transport.get_inner().value()->get_config();
}

struct Node {
  TransportManager manager;
  std::shared_ptr<transport_test::RecordingEventHandler> events;

  const protocol::QurelIdProto& qid() const { return TransportManagerAccess::config(manager).qid; }
  std::vector<TransportUnicast> transports() const { return manager.get_transports_unicast_blocking(); }
};

// Trace lines of the test, the filter restored at the end.
class TraceLog {
 public:
  TraceLog() { log::set_filter("trace"); }
  ~TraceLog() { log::reload_filter_from_env(); }
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return sink_.contains(text); }, timeout);
  }
  // The index of the first line holding `text`, or the number of lines.
  std::size_t index_of(std::string_view text) const {
    const std::vector<log::CapturedLine> lines = sink_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return i;
    }
    return lines.size();
  }

 private:
  log::CaptureSink sink_;
};

class Establishment : public ::testing::Test {
 protected:
  ~Establishment() override {
    for (const Node& n : nodes_) block_on_net(n.manager.close());
  }

  Node node(const std::function<void(config::Config&)>& change = {}) {
    config::Config c;
    c.transport.shared_memory.enabled = false;
    if (change) change(c);
    const config::ExpandedConfig expanded = std::move(c).expanded();
    QResult<TransportManagerBuilder> builder = block_on_net(TransportManagerBuilder::from_config(expanded));
    EXPECT_TRUE(builder.has_value()) << builder.error();
    auto events = std::make_shared<transport_test::RecordingEventHandler>();
    QResult<TransportManager> built = std::move(*builder).build(events);
    EXPECT_TRUE(built.has_value()) << built.error();
    nodes_.push_back(Node{*built, events});
    return nodes_.back();
  }

  static protocol::EndPoint listen(const Node& n) {
    return block_on_net(n.manager.add_listener(ep("tcp/127.0.0.1:0"))).value().to_endpoint();
  }

  static QResult<TransportUnicast> open(const Node& n, const protocol::EndPoint& endpoint) {
    return block_on_net(n.manager.open_transport_unicast(endpoint));
  }

  std::string write_file(std::string_view content) {
    const auto path = dir_.path() / fmt::format("file{}", files_++);
    std::ofstream(path) << content;
    return path.string();
  }

  link_test::TempDir dir_;
  int files_ = 0;
  std::vector<Node> nodes_;
};

TEST_F(Establishment, TheFourMessagesCrossAndBothSidesAgree) {
  TraceLog log;
  const Node a = node();
  const Node b = node();
  const QResult<TransportUnicast> opened = open(b, listen(a));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(eventually([&] { return a.transports().size() == 1; }));
  ASSERT_EQ(b.transports().size(), 1u);

  // Each side's own lines come in the handshake's order, and the acceptor answers what the
  // opener sent.
  const std::vector<std::size_t> opener_lines = {
      log.index_of("Establishment Open InitSyn"), log.index_of("Establishment Open InitAck"),
      log.index_of("Establishment Open OpenSyn"), log.index_of("Establishment Open OpenAck")};
  const std::vector<std::size_t> acceptor_lines = {
      log.index_of("Establishment Accept InitSyn"), log.index_of("Establishment Accept InitAck"),
      log.index_of("Establishment Accept OpenSyn"), log.index_of("Establishment Accept OpenAck")};
  EXPECT_TRUE(std::is_sorted(opener_lines.begin(), opener_lines.end()));
  EXPECT_TRUE(std::is_sorted(acceptor_lines.begin(), acceptor_lines.end()));
  EXPECT_LT(opener_lines[0], acceptor_lines[0]);
  EXPECT_LT(acceptor_lines[2], log.index_of("New transport link accepted from"));

  const TransportConfigUnicast at_a = config_of(a.transports()[0]);
  const TransportConfigUnicast at_b = config_of(*opened);
  EXPECT_EQ(at_a.qid, b.qid());
  EXPECT_EQ(at_b.qid, a.qid());
  EXPECT_EQ(at_a.sn_resolution, protocol::Bits::U32);
  EXPECT_EQ(at_b.sn_resolution, protocol::Bits::U32);
  EXPECT_TRUE(at_a.is_qos);
  EXPECT_TRUE(at_b.is_qos);
  const auto resolution = protocol::Resolution::from_u8(0x0A);
  EXPECT_EQ(at_a.tx_initial_sn, establishment::compute_sn(a.qid(), b.qid(), resolution).value());
  EXPECT_EQ(at_b.tx_initial_sn, establishment::compute_sn(b.qid(), a.qid(), resolution).value());
  EXPECT_NE(at_a.tx_initial_sn, at_b.tx_initial_sn);
  EXPECT_EQ(a.transports()[0].get_links().value().size(), 1u);
  EXPECT_EQ(opened->get_links().value().size(), 1u);
}

struct NegotiationRow {
  std::string name;
  std::function<void(config::Config&)> acceptor = {};
  std::function<void(config::Config&)> opener = {};
  // Checks of the two sides' configurations; unset when the open must fail with `error` in
  // its text.
  std::function<void(const TransportConfigUnicast& a, const TransportConfigUnicast& b)> check = {};
  std::string error = {};
  // A text the trace lines of the handshake must hold.
  std::string logged = {};
};

TEST_F(Establishment, NegotiationsOverTcp) {
  const transport_test::PemKeyPair acceptor_key = transport_test::make_pem_key_pair();
  const transport_test::PemKeyPair opener_key = transport_test::make_pem_key_pair();
  const transport_test::PemKeyPair stranger_key = transport_test::make_pem_key_pair();
  const std::string dictionary = write_file("robot:correct horse\n");
  const auto keys = [](const transport_test::PemKeyPair& own, const std::string& known_file) {
    return [&own, known_file](config::Config& c) {
      c.transport.auth.pubkey.public_key_pem = own.public_pem;
      c.transport.auth.pubkey.private_key_pem = config::SecretString(own.private_pem);
      c.transport.auth.pubkey.known_keys_file = known_file;
    };
  };
  const std::string opener_known = write_file(opener_key.public_pem);
  const std::string acceptor_known = write_file(acceptor_key.public_pem);
  const std::string stranger_known = write_file(stranger_key.public_pem);
  const auto user = [](std::string password) {
    return [password](config::Config& c) {
      c.transport.auth.usrpwd.user = "robot";
      c.transport.auth.usrpwd.password = config::SecretString(password);
    };
  };

  const NegotiationRow rows[] = {
      {.name = "Resolution16BitOnTheOpener",
       .opener = [](auto& c) { c.transport.link.tx.sequence_number_resolution = protocol::Bits::U16; },
       .check = [](const auto& a, const auto& b) {
         EXPECT_EQ(a.sn_resolution, protocol::Bits::U16);
         EXPECT_EQ(b.sn_resolution, protocol::Bits::U16);
         EXPECT_LE(a.tx_initial_sn, 0x3FFFu);
       }},
      {.name = "Resolution16BitOnTheAcceptor",
       .acceptor = [](auto& c) { c.transport.link.tx.sequence_number_resolution = protocol::Bits::U16; },
       .check = [](const auto& a, const auto& b) {
         EXPECT_EQ(a.sn_resolution, protocol::Bits::U16);
         EXPECT_EQ(b.sn_resolution, protocol::Bits::U16);
         EXPECT_LE(b.tx_initial_sn, 0x3FFFu);
       }},
      {.name = "Resolution32Bit",
       .check = [](const auto& a, const auto& b) {
         EXPECT_EQ(a.sn_resolution, protocol::Bits::U32);
         EXPECT_EQ(b.sn_resolution, protocol::Bits::U32);
       }},
      {.name = "BatchSize8192",
       .acceptor = [](auto& c) { c.transport.link.tx.batch_size = 8192; },
       .check = [](const auto&, const auto&) {},
       .logged = "batch_size: 8192, cookie: "},
      {.name = "QoSOffOnOneSide",
       .acceptor = [](auto& c) { c.transport.unicast.qos.enabled = false; },
       .check = [](const auto& a, const auto& b) {
         EXPECT_FALSE(a.is_qos);
         EXPECT_FALSE(b.is_qos);
       }},
      {.name = "QoSPriorityRangeOfTheOpenersEndpoint",
       .check = [](const auto& a, const auto& b) {
         EXPECT_TRUE(a.is_qos);
         EXPECT_TRUE(b.is_qos);
       }},
      {.name = "LowLatencyOnBoth",
       .acceptor = [](auto& c) { c.transport.unicast.qos.enabled = false; c.transport.unicast.lowlatency = true; },
       .opener = [](auto& c) { c.transport.unicast.qos.enabled = false; c.transport.unicast.lowlatency = true; },
       .check = [](const auto& a, const auto& b) {
         EXPECT_TRUE(a.is_lowlatency);
         EXPECT_TRUE(b.is_lowlatency);
       }},
      {.name = "LowLatencyOnOneSideOnly",
       .acceptor = [](auto& c) { c.transport.unicast.qos.enabled = false; c.transport.unicast.lowlatency = true; },
       .check = [](const auto& a, const auto& b) {
         EXPECT_FALSE(a.is_lowlatency);
         EXPECT_FALSE(b.is_lowlatency);
       }},
      {.name = "CompressionOnBoth",
       .acceptor = [](auto& c) { c.transport.unicast.compression.enabled = true; },
       .opener = [](auto& c) { c.transport.unicast.compression.enabled = true; },
       .check = [](const auto&, const auto&) {}},
      {.name = "UserPasswordRight",
       .acceptor = [&](auto& c) { c.transport.auth.usrpwd.dictionary_file = dictionary; },
       .opener = user("correct horse"),
       .check = [](const auto& a, const auto& b) {
         EXPECT_EQ(a.auth_id.user, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(
                                       {'r', 'o', 'b', 'o', 't'})));
         EXPECT_FALSE(b.auth_id.user.has_value());
       }},
      {.name = "UserPasswordWrong",
       .acceptor = [&](auto& c) { c.transport.auth.usrpwd.dictionary_file = dictionary; },
       .opener = user("battery staple"),
       .error = "Received a close message"},
      {.name = "PublicKeyKnownOnBothSides",
       .acceptor = keys(acceptor_key, opener_known),
       .opener = keys(opener_key, acceptor_known),
       .check = [](const auto&, const auto&) {}},
      {.name = "PublicKeyTheAcceptorDoesNotKnow",
       .acceptor = keys(acceptor_key, stranger_known),
       .opener = keys(opener_key, acceptor_known),
       .error = "Received a close message"},
  };
  for (const NegotiationRow& row : rows) {
    SCOPED_TRACE(row.name);
    TraceLog log;
    const Node a = node(row.acceptor);
    const Node b = node(row.opener);
    const QResult<TransportUnicast> opened = open(b, listen(a));
    if (!row.check) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().message().find(row.error), std::string::npos) << opened.error();
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(a.transports().empty());
      EXPECT_TRUE(b.transports().empty());
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(eventually([&] { return a.transports().size() == 1; }));
    const TransportUnicast at_a = a.transports()[0];
    row.check(config_of(at_a), config_of(*opened));
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.wait_for(row.logged));
    }
    // Whatever they agreed, a message larger than the smallest batch crosses intact (a batch
    // setting or compression the two sides disagree on would garble it). It blocks rather than
    // being dropped when its queue is full for a moment.
    const message::QoSType blocking(protocol::Priority::Data, protocol::CongestionControl::Block, false);
    message::NetworkMessage msg = transport_test::push(20000, protocol::Reliability::Reliable, blocking);
    ASSERT_TRUE(opened->schedule(msg).value());
    ASSERT_TRUE(eventually([&] { return a.events->last_handler() != nullptr; }));
    ASSERT_TRUE(a.events->last_handler()->wait_messages(1));
    EXPECT_EQ(transport_test::push_payload(a.events->last_handler()->messages()[0]),
              transport_test::push_payload(transport_test::push(20000)));
  }
}

TEST_F(Establishment, ASecondLinkJoinsOnlyWithMultilink) {
  struct Row {
    std::uint64_t max_links;
    bool joins;
  };
  for (const Row row : {Row{2, true}, Row{1, false}}) {
    SCOPED_TRACE(row.max_links);
    const auto links = [row](config::Config& c) { c.transport.unicast.max_links = row.max_links; };
    const Node a = node(links);
    const Node b = node(links);
    const protocol::EndPoint endpoint = listen(a);
    ASSERT_TRUE(open(b, endpoint).has_value());
    ASSERT_TRUE(eventually([&] { return a.transports().size() == 1; }));
    const QResult<TransportUnicast> second = open(b, endpoint);
    if (row.joins) {
      ASSERT_TRUE(second.has_value()) << second.error();
      EXPECT_TRUE(config_of(*second).multilink.has_value());
      EXPECT_TRUE(eventually([&] { return a.transports()[0].get_links().value().size() == 2; }));
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_NE(second.error().message().find("(reason MAX_LINKS)"), std::string::npos) << second.error();
      EXPECT_EQ(a.transports()[0].get_links().value().size(), 1u);
    }
    EXPECT_EQ(b.transports().size(), 1u);
  }
}

// A peer that writes the handshake's messages itself, over a TCP link of its own.
class ScriptedPeer {
 public:
  static ScriptedPeer connect(const protocol::EndPoint& endpoint) {
    auto [sender, receiver] = links::make_new_link_channel();
    links::LinkManagerUnicast manager = links::LinkManagerBuilderUnicast::make(sender, endpoint).value();
    links::LinkUnicast link = block_on_net(manager->new_link(endpoint)).value();
    return ScriptedPeer(link);
  }

  void send(message::TransportMessage msg) const { ASSERT_TRUE(block_on_net(link_.send(msg)).has_value()); }
  QResult<message::TransportMessage> recv() const { return block_on_net(link_.recv()); }

  // Sends a valid InitSyn and gives the InitAck's cookie.
  buffers::QSlice init() const {
    send(message::TransportMessage{message::InitSyn{.qid = qid_, .resolution = protocol::Resolution::from_u8(0x0A)}});
    QResult<message::TransportMessage> ack = recv();
    EXPECT_TRUE(ack.has_value()) << ack.error();
    if (!ack || !std::holds_alternative<message::InitAck>(ack->body)) return {};
    return std::get<message::InitAck>(ack->body).cookie;
  }

  // The acceptor's answer: the reason of the Close it sent (link only), or nothing.
  std::optional<std::uint8_t> close_reason_received() const {
    QResult<message::TransportMessage> got = recv();
    if (!got) return std::nullopt;
    const auto* close = std::get_if<message::Close>(&got->body);
    if (close == nullptr) return std::nullopt;
    EXPECT_FALSE(close->session);
    return close->reason;
  }

  // Bytes as one batch of the stream: the 2-byte length, then the bytes.
  void write_batch(const std::vector<std::uint8_t>& bytes) const {
    std::vector<std::uint8_t> batch{static_cast<std::uint8_t>(bytes.size()),
                                    static_cast<std::uint8_t>(bytes.size() >> 8)};
    batch.insert(batch.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(block_on_net(link_.link()->write_all(batch, kNoPriority)).has_value());
  }

  const protocol::QurelIdProto& qid() const { return qid_; }

 private:
  explicit ScriptedPeer(links::LinkUnicast link)
      : link_(TransportLinkUnicast::create(
            link, TransportLinkUnicastConfig{.batch = BatchConfig{.mtu = link->get_mtu(), .is_streamed = true}})) {}

  TransportLinkUnicast link_;
  protocol::QurelIdProto qid_ = protocol::QurelIdProto::rand();
};

std::vector<std::uint8_t> encoded(message::TransportMessage msg) {
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  EXPECT_TRUE(codec::write_transport_message(w, msg).has_value());
  return bytes;
}

TEST_F(Establishment, TheAcceptorRefusesWhatItCannotTrust) {
  TraceLog log;
  const Node a = node();
  const protocol::EndPoint endpoint = listen(a);

  const ScriptedPeer old_version = ScriptedPeer::connect(endpoint);
  old_version.send(message::TransportMessage{message::InitSyn{.version = 8, .qid = old_version.qid()}});
  EXPECT_EQ(old_version.close_reason_received(), close_reason::kInvalid);
  EXPECT_TRUE(log.wait_for("because of unsupported Qurel protocol version (expected: 9, received: 8) from: "));
  EXPECT_TRUE(log.wait_for("Rejecting InitSyn on "));

  // A cookie the acceptor sealed, but for another link.
  const ScriptedPeer first = ScriptedPeer::connect(endpoint);
  const ScriptedPeer second = ScriptedPeer::connect(endpoint);
  const buffers::QSlice first_cookie = first.init();
  ASSERT_FALSE(second.init().bytes().empty());
  second.send(message::TransportMessage{message::OpenSyn{.lease = 10s, .cookie = first_cookie}});
  EXPECT_EQ(second.close_reason_received(), close_reason::kInvalid);
  EXPECT_TRUE(log.wait_for(". Unknown cookie."));

  // One byte of its own cookie changed in transit.
  const ScriptedPeer altered = ScriptedPeer::connect(endpoint);
  std::vector<std::uint8_t> cookie = altered.init().to_vec();
  ASSERT_GT(cookie.size(), 20u);
  cookie[cookie.size() / 2] ^= 0x01;
  altered.send(message::TransportMessage{
      message::OpenSyn{.lease = 10s, .cookie = buffers::QSlice::from_vec(std::move(cookie))}});
  EXPECT_EQ(altered.close_reason_received(), close_reason::kInvalid);
  EXPECT_TRUE(log.wait_for("Decoding cookie failed"));

  // A lease of 2^64 - 1 seconds: the OpenSyn does not decode.
  const ScriptedPeer endless = ScriptedPeer::connect(endpoint);
  const buffers::QSlice endless_cookie = endless.init();
  std::vector<std::uint8_t> bytes = encoded(message::TransportMessage{
      message::OpenSyn{.lease = 1s, .initial_sn = 5, .cookie = endless_cookie}});
  // The header byte, then the lease in seconds as the one-byte varint 1.
  ASSERT_EQ(bytes.at(1), 1);
  const std::vector<std::uint8_t> largest = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  bytes.erase(bytes.begin() + 1);
  bytes.insert(bytes.begin() + 1, largest.begin(), largest.end());
  endless.write_batch(bytes);
  EXPECT_EQ(endless.close_reason_received(), close_reason::kInvalid);

  // A Close in place of OpenSyn is answered with the same reason; MAX_LINKS is no error.
  for (const std::uint8_t reason : {close_reason::kMaxLinks, std::uint8_t{9}}) {
    const ScriptedPeer closing = ScriptedPeer::connect(endpoint);
    ASSERT_FALSE(closing.init().bytes().empty());
    closing.send(message::TransportMessage{message::Close{.reason = reason}});
    EXPECT_EQ(closing.close_reason_received(), reason);
  }
  EXPECT_TRUE(log.wait_for("Received a close message (reason MAX_LINKS) instead of an OpenSyn on: "));
  EXPECT_TRUE(log.wait_for("Received a close message (reason UNKNOWN) instead of an OpenSyn on: "));

  // A batch size that cannot carry a message (InitAck: the smallest one that can).
  for (const std::uint16_t size :
       {std::uint16_t{0}, std::uint16_t{7}, std::uint16_t(establishment::min_batch_size() - 1),
        establishment::min_batch_size()}) {
    SCOPED_TRACE(size);
    const ScriptedPeer tiny = ScriptedPeer::connect(endpoint);
    tiny.send(message::TransportMessage{
        message::InitSyn{.qid = tiny.qid(), .resolution = protocol::Resolution::from_u8(0x0A), .batch_size = size}});
    if (size < establishment::min_batch_size()) {
      EXPECT_EQ(tiny.close_reason_received(), close_reason::kInvalid);
      EXPECT_TRUE(log.wait_for(fmt::format("because its batch size of {} bytes cannot carry a message (at least {})",
                                           size, establishment::min_batch_size())));
    } else {
      QResult<message::TransportMessage> ack = tiny.recv();
      ASSERT_TRUE(ack.has_value()) << ack.error();
      ASSERT_TRUE(std::holds_alternative<message::InitAck>(ack->body));
      EXPECT_EQ(std::get<message::InitAck>(ack->body).batch_size, size);
    }
  }

  // A bound that is neither North nor South.
  const ScriptedPeer bound = ScriptedPeer::connect(endpoint);
  const buffers::QSlice bound_cookie = bound.init();
  bound.send(message::TransportMessage{
      message::OpenSyn{.lease = 10s, .cookie = bound_cookie, .ext_south = message::ExtQ64{2}}});
  EXPECT_EQ(bound.close_reason_received(), close_reason::kGeneric);

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.transports().empty());
}

TEST_F(Establishment, ABoundCallbackDecidesWhatBothSidesRecord) {
  // The acceptor's callback answers in its OpenAck: the opener records that bound (none
  // when the answer is none); the opener sent none, so the acceptor records none.
  const struct {
    std::string name;
    QResult<std::optional<protocol::Bound>> decided;
  } rows[] = {
      {.name = "South", .decided = std::optional(protocol::Bound::South)},
      {.name = "North", .decided = std::optional(protocol::Bound::North)},
      {.name = "None", .decided = std::optional<protocol::Bound>{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config plain;
    plain.transport.shared_memory.enabled = false;
    const config::ExpandedConfig expanded = std::move(plain).expanded();
    TransportManagerBuilder builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
    auto asked = std::make_shared<std::vector<TransportPeer>>();
    auto asked_mutex = std::make_shared<std::mutex>();
    builder = std::move(builder).bound_callback([asked, asked_mutex, decided = row.decided](const TransportPeer& peer) {
      std::lock_guard lock(*asked_mutex);
      asked->push_back(peer);
      return decided;
    });
    auto events = std::make_shared<transport_test::RecordingEventHandler>();
    const Node a{std::move(builder).build(events).value(), events};
    nodes_.push_back(a);
    const Node b = node();
    const QResult<TransportUnicast> opened = open(b, listen(a));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(eventually([&] { return a.transports().size() == 1; }));
    EXPECT_EQ(config_of(*opened).bound, *row.decided);
    EXPECT_EQ(config_of(a.transports()[0]).bound, std::nullopt);
    std::lock_guard lock(*asked_mutex);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ(asked->at(0).qid, b.qid());
    EXPECT_EQ(asked->at(0).links.size(), 1u);
  }
}

TEST_F(Establishment, ABoundCallbackErrorRefusesThePeerWithGeneric) {
  // The acceptor cannot place the peer: the OpenSyn is answered with Close GENERIC, the
  // callback's text is logged, and no transport is made.
  TraceLog log;
  config::Config plain;
  plain.transport.shared_memory.enabled = false;
  const config::ExpandedConfig expanded = std::move(plain).expanded();
  TransportManagerBuilder builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
  builder = std::move(builder).bound_callback([](const TransportPeer&) -> QResult<std::optional<protocol::Bound>> {
    return std::unexpected(QERR("North-north peer-router configuration (invalid)"));
  });
  auto events = std::make_shared<transport_test::RecordingEventHandler>();
  const Node a{std::move(builder).build(events).value(), events};
  nodes_.push_back(a);
  const protocol::EndPoint endpoint = listen(a);

  const ScriptedPeer peer = ScriptedPeer::connect(endpoint);
  const buffers::QSlice cookie = peer.init();
  peer.send(message::TransportMessage{message::OpenSyn{.lease = 10s, .cookie = cookie}});
  EXPECT_EQ(peer.close_reason_received(), close_reason::kGeneric);
  EXPECT_TRUE(log.wait_for("North-north peer-router configuration (invalid)"));
  EXPECT_TRUE(a.transports().empty());
  EXPECT_EQ(a.events->last_handler(), nullptr);
}

TEST_F(Establishment, TheSmallestBatchSizeCarriesMessagesInFragmentsOfOneByte) {
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    const auto smallest = [compression](config::Config& c) {
      c.transport.link.tx.batch_size = establishment::min_batch_size();
      c.transport.unicast.compression.enabled = compression;
      // The OpenAck then carries the shared-memory and multilink extensions too.
      c.transport.shared_memory.enabled = true;
      c.transport.unicast.max_links = 2;
    };
    const Node a = node(smallest);
    const Node b = node(smallest);
    const QResult<TransportUnicast> opened = open(b, listen(a));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(config_of(*opened).is_lowlatency, false);
    ASSERT_TRUE(eventually([&] { return a.events->last_handler() != nullptr; }));
    // Blocking: dozens of fragments wait for batches rather than being dropped under load.
    message::NetworkMessage msg = transport_test::push_with(
        std::vector<std::uint8_t>(100, 0x5A), protocol::Reliability::Reliable,
        message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false));
    const message::NetworkMessage sent = msg;
    ASSERT_TRUE(opened->schedule(msg).value_or(false));
    ASSERT_TRUE(a.events->last_handler()->wait_messages(1));
    EXPECT_EQ(a.events->last_handler()->messages().at(0), sent);
    block_on_net(b.manager.close());
  }
}

TEST_F(Establishment, ALeaseOfZeroExpiresAtTheFirstCheck) {
  TraceLog log;
  const Node a = node();
  const ScriptedPeer peer = ScriptedPeer::connect(listen(a));
  const buffers::QSlice cookie = peer.init();
  peer.send(message::TransportMessage{message::OpenSyn{.lease = 0s, .initial_sn = 5, .cookie = cookie}});
  QResult<message::TransportMessage> ack = peer.recv();
  ASSERT_TRUE(ack.has_value()) << ack.error();
  ASSERT_TRUE(std::holds_alternative<message::OpenAck>(ack->body));
  ASSERT_TRUE(eventually([&] { return a.events->last_handler() != nullptr; }));
  EXPECT_TRUE(a.events->last_handler()->wait_closed(5s));
  EXPECT_TRUE(eventually([&] { return a.transports().empty(); }, 5s));
  EXPECT_TRUE(log.wait_for("expired after 0 milliseconds"));
  // Expired once, not over and over.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.events->last_handler()->closed_count(), 1);
}

TEST_F(Establishment, PendingHandshakesAreLimited) {
  TraceLog log;
  const Node a = node([](config::Config& c) {
    c.transport.unicast.accept_pending = 1;
    // Its quarter is how long the acceptor waits for an InitSyn: room for a loaded machine.
    c.transport.unicast.accept_timeout = 1000;
  });
  const protocol::EndPoint endpoint = listen(a);

  // The peer that sent its InitSyn and went silent holds the only place; the next link is
  // closed at once.
  const ScriptedPeer silent = ScriptedPeer::connect(endpoint);
  ASSERT_FALSE(silent.init().bytes().empty());
  const ScriptedPeer refused = ScriptedPeer::connect(endpoint);
  EXPECT_TRUE(log.wait_for("Closing link for preventing potential DoS: "));
  EXPECT_FALSE(refused.recv().has_value());

  // At the accept timeout the silent peer's link is closed without a Close, and its place is
  // free again.
  EXPECT_TRUE(log.wait_for("Failed to accept link before deadline (1000ms)"));
  EXPECT_FALSE(silent.recv().has_value());
  const ScriptedPeer later = ScriptedPeer::connect(endpoint);
  EXPECT_FALSE(later.init().bytes().empty());
}

TEST_F(Establishment, ASourceHoldsOnlyItsShareOfThePendingHandshakes) {
  TraceLog log;
  const Node a = node([](config::Config& c) {
    c.transport.unicast.accept_pending = 4;
    c.transport.unicast.accept_source_share = 50;
  });
  const protocol::EndPoint endpoint = listen(a);
  const ScriptedPeer first = ScriptedPeer::connect(endpoint);
  const ScriptedPeer second = ScriptedPeer::connect(endpoint);
  ASSERT_FALSE(first.init().bytes().empty());
  ASSERT_FALSE(second.init().bytes().empty());
  const ScriptedPeer third = ScriptedPeer::connect(endpoint);
  EXPECT_FALSE(third.recv().has_value());
  EXPECT_TRUE(
      log.wait_for("Refused 1 incoming link(s) from 127.0.0.1 since the last report: its share of the pending "
                   "handshakes is full (2 of 4)"));
  // Another address still has places.
  const ScriptedPeer elsewhere = ScriptedPeer::connect(ep(fmt::format("tcp/{}#bind=127.0.0.2:0", endpoint.address())));
  EXPECT_FALSE(elsewhere.init().bytes().empty());
}

TEST_F(Establishment, ALinkThatSendsNothingIsDroppedWellBeforeTheAcceptTimeout) {
  TraceLog log;
  const Node a = node([](config::Config& c) { c.transport.unicast.accept_timeout = 4000; });
  const protocol::EndPoint endpoint = listen(a);
  const auto started = std::chrono::steady_clock::now();
  const ScriptedPeer silent = ScriptedPeer::connect(endpoint);
  // Closed without a Close: the peer reads the end of the stream.
  EXPECT_FALSE(silent.recv().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(log.wait_for(" within 1000 ms: the link is dropped"));
  EXPECT_EQ(log.index_of("No InitSyn on "), log.index_of(" within 1000 ms: the link is dropped"));
  EXPECT_FALSE(log.wait_for("Failed to accept link before deadline", 0ms));
}

TEST_F(Establishment, NoPendingPlaceClosesEveryLink) {
  TraceLog log;
  const Node a = node([](config::Config& c) { c.transport.unicast.accept_pending = 0; });
  const Node b = node();
  const QResult<TransportUnicast> opened = open(b, listen(a));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(log.wait_for("Closing link for preventing potential DoS: "));
  EXPECT_TRUE(a.transports().empty());
}

// An acceptor played by the test: a bare TCP listener whose accepted link the test drives.
class ScriptedAcceptor {
 public:
  ScriptedAcceptor() : ScriptedAcceptor(links::make_new_link_channel()) {}
  ~ScriptedAcceptor() {
    const QResult<void> stopped = block_on_net(manager_->del_listener(endpoint_));
    (void)stopped;
  }

  const protocol::EndPoint& endpoint() const { return endpoint_; }

  // The next accepted link, as a transport link with handshake settings.
  TransportLinkUnicast accept() {
    links::LinkUnicast link = block_on_net(receiver_->recv()).value();
    return TransportLinkUnicast::create(
        link, TransportLinkUnicastConfig{.batch = BatchConfig{.mtu = link->get_mtu(), .is_streamed = true}});
  }

 private:
  explicit ScriptedAcceptor(std::pair<links::NewLinkSender, links::NewLinkReceiver> channel)
      : receiver_(std::move(channel.second)),
        manager_(links::LinkManagerBuilderUnicast::make(channel.first, ep("tcp/127.0.0.1:0")).value()),
        endpoint_(block_on_net(manager_->new_listener(ep("tcp/127.0.0.1:0"))).value().to_endpoint()) {}

  std::optional<links::NewLinkReceiver> receiver_;
  links::LinkManagerUnicast manager_;
  protocol::EndPoint endpoint_;
};

TEST_F(Establishment, TheOpenerRefusesWhatItCannotUseAndStopsAtAClose) {
  TraceLog log;
  const Node b = node();
  ScriptedAcceptor acceptor;
  struct Row {
    std::string name;
    std::function<message::TransportMessage(const message::InitSyn&)> answer;
    std::string error;
    // The Close the opener sends back, if any.
    std::optional<std::uint8_t> reply;
    // The reason of the acceptor's Close the opener reports, if any.
    std::optional<std::uint8_t> refused{};
  };
  const Row rows[] = {
      {.name = "InitAckWith64BitSequenceNumbers",
       .answer = [](const message::InitSyn& syn) {
         return message::TransportMessage{message::InitAck{.qid = protocol::QurelIdProto::rand(),
                                                           .resolution = protocol::Resolution::from_u8(0x0B),
                                                           .batch_size = syn.batch_size,
                                                           .cookie = buffers::QSlice::from_vec({1, 2, 3})}};
       },
       .error = "Invalid FrameSN resolution on ",
       .reply = close_reason::kInvalid},
      {.name = "InitAckWithABatchTooSmallForAMessage",
       .answer = [](const message::InitSyn&) {
         return message::TransportMessage{message::InitAck{.qid = protocol::QurelIdProto::rand(),
                                                           .resolution = protocol::Resolution::from_u8(0x0A),
                                                           .batch_size = 7,
                                                           .cookie = buffers::QSlice::from_vec({1, 2, 3})}};
       },
       .error = "Rejecting InitAck on ",
       .reply = close_reason::kInvalid},
      {.name = "CloseInPlaceOfInitAck",
       .answer = [](const message::InitSyn&) {
         return message::TransportMessage{message::Close{.reason = close_reason::kMaxLinks}};
       },
       .error = "Received a close message (reason 4) in response to an InitSyn on: ",
       .reply = std::nullopt,
       .refused = close_reason::kMaxLinks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opening = std::async(std::launch::async, [&] { return open(b, acceptor.endpoint()); });
    const TransportLinkUnicast link = acceptor.accept();
    QResult<message::TransportMessage> syn = block_on_net(link.recv());
    ASSERT_TRUE(syn.has_value()) << syn.error();
    ASSERT_TRUE(std::holds_alternative<message::InitSyn>(syn->body));
    const message::TransportMessage answer = row.answer(std::get<message::InitSyn>(syn->body));
    ASSERT_TRUE(block_on_net(link.send(answer)).has_value());
    const QResult<TransportUnicast> opened = opening.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find(row.error), std::string::npos) << opened.error();
    const auto* refused = opened.error().get<RefusedByPeer>();
    EXPECT_EQ(refused ? std::optional<std::uint8_t>(refused->reason) : std::nullopt, row.refused);
    QResult<message::TransportMessage> reply = block_on_net(link.recv());
    if (row.reply) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      ASSERT_TRUE(std::holds_alternative<message::Close>(reply->body));
      EXPECT_EQ(std::get<message::Close>(reply->body).reason, *row.reply);
    } else {
      EXPECT_FALSE(reply.has_value());
    }
  }
  EXPECT_TRUE(log.wait_for(": U64 > U32"));
  EXPECT_TRUE(b.transports().empty());
}

// The end the scripted acceptor sees of the opener's link: true once reading fails (the link
// closed), past at most a Close; false on any other message, or when nothing ends it.
bool link_ends(const TransportLinkUnicast& link) {
  for (int i = 0; i < 2; ++i) {
    std::optional<QResult<message::TransportMessage>> got = block_on_net(task::within(link.recv(), 20s));
    if (!got) return false;
    if (!got->has_value()) return true;
    if (!std::holds_alternative<message::Close>((*got)->body)) return false;
  }
  return false;
}

// An open cancelled from outside, at each step of the handshake, ends cleanly: nothing of the
// transport in the table and the link closed. Once the peer's OpenAck is out, the open may
// already have made the transport: then it is whole (in the table, with its link) and closes
// as any other.
TEST_F(Establishment, AnOpenCancelledAtAnyStepLeavesNoHalfTransportAndClosesItsLink) {
  const Node b = node();
  enum class Step { BeforeTheLink, AwaitingInitAck, AwaitingOpenAck, AfterOpenAck };
  for (const Step step : {Step::BeforeTheLink, Step::AwaitingInitAck, Step::AwaitingOpenAck, Step::AfterOpenAck}) {
    SCOPED_TRACE(static_cast<int>(step));
    ScriptedAcceptor acceptor;  // a fresh one: no link of an earlier step waits in it
    runtime::TaskHandle<QResult<TransportUnicast>> opening =
        runtime::spawn(runtime::QRuntime::Net, b.manager.open_transport_unicast(acceptor.endpoint()));
    // Aborted, the open ends as an aborted task or with its error: never with a transport.
    const auto no_transport = [](const QResult<QResult<TransportUnicast>>& ended) {
      return !ended.has_value() || !ended->has_value();
    };
    if (step == Step::BeforeTheLink) {
      opening.abort();
      EXPECT_TRUE(no_transport(opening.wait()));
      EXPECT_TRUE(b.transports().empty());
      continue;
    }
    const TransportLinkUnicast link = acceptor.accept();
    QResult<message::TransportMessage> init_syn = block_on_net(link.recv());
    ASSERT_TRUE(init_syn.has_value()) << init_syn.error();
    const auto* syn = std::get_if<message::InitSyn>(&init_syn->body);
    ASSERT_NE(syn, nullptr);
    if (step != Step::AwaitingInitAck) {
      const message::TransportMessage ack{message::InitAck{.qid = protocol::QurelIdProto::rand(),
                                                           .resolution = syn->resolution,
                                                           .batch_size = syn->batch_size,
                                                           .cookie = buffers::QSlice::from_vec({1, 2, 3})}};
      ASSERT_TRUE(block_on_net(link.send(ack)).has_value());
      QResult<message::TransportMessage> open_syn = block_on_net(link.recv());
      ASSERT_TRUE(open_syn.has_value()) << open_syn.error();
      const auto* open = std::get_if<message::OpenSyn>(&open_syn->body);
      ASSERT_NE(open, nullptr) << message::to_string(*open_syn);
      if (step == Step::AfterOpenAck) {
        const message::TransportMessage open_ack{message::OpenAck{.lease = open->lease, .initial_sn = 0}};
        ASSERT_TRUE(block_on_net(link.send(open_ack)).has_value());
      }
    }
    opening.abort();
    const QResult<QResult<TransportUnicast>> ended = opening.wait();
    const std::vector<TransportUnicast> made = b.transports();
    if (made.empty()) {
      EXPECT_TRUE(no_transport(ended));
      EXPECT_TRUE(link_ends(link));
      continue;
    }
    ASSERT_EQ(step, Step::AfterOpenAck) << "a transport before the handshake ended";
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].get_links().value().size(), 1u);
    ASSERT_TRUE(block_on_net(made[0].close(close_reason::kGeneric)).has_value());
    EXPECT_TRUE(b.transports().empty());
    EXPECT_TRUE(link_ends(link));
  }
}

// A caller's own deadline ends an open that the peer never answers long before the open
// timeout: the open stops at its cancellation, its link is closed and the table stays empty.
TEST_F(Establishment, ACallersDeadlineEndsAnUnansweredOpen) {
  const Node b = node([](config::Config& c) { c.transport.unicast.open_timeout = 60000; });
  ScriptedAcceptor acceptor;
  const auto started = std::chrono::steady_clock::now();
  runtime::TaskHandle<std::optional<QResult<TransportUnicast>>> opening = runtime::spawn(
      runtime::QRuntime::Net, task::within(b.manager.open_transport_unicast(acceptor.endpoint()), 100ms));
  const TransportLinkUnicast link = acceptor.accept();
  // The open waits for an InitAck that never comes.
  const QResult<message::TransportMessage> init_syn = block_on_net(link.recv());
  ASSERT_TRUE(init_syn.has_value()) << init_syn.error();
  EXPECT_TRUE(std::holds_alternative<message::InitSyn>(init_syn->body));
  const QResult<std::optional<QResult<TransportUnicast>>> ended = opening.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(b.transports().empty());
  EXPECT_TRUE(link_ends(link));
}

TEST_F(Establishment, OpeningRefusesMulticastAndMissesNoDeadline) {
  const Node b = node([](config::Config& c) { c.transport.unicast.open_timeout = 300; });
  const QResult<TransportUnicast> multicast = open(b, ep("udp/224.0.0.224:7447"));
  ASSERT_FALSE(multicast.has_value());
  EXPECT_EQ(multicast.error().message(),
            "Can not open a unicast transport with a multicast endpoint: udp/224.0.0.224:7447.");

  // A listener whose node never answers: a bare link manager, nobody reads its channel.
  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicast silent = links::LinkManagerBuilderUnicast::make(sender, ep("tcp/127.0.0.1:0")).value();
  const protocol::Locator locator = block_on_net(silent->new_listener(ep("tcp/127.0.0.1:0"))).value();
  const auto started = std::chrono::steady_clock::now();
  const QResult<TransportUnicast> late = open(b, locator.to_endpoint());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "deadline has elapsed");
  EXPECT_TRUE(late.error().is<OpenTimedOut>());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(b.transports().empty());
  const QResult<void> stopped = block_on_net(silent->del_listener(locator.to_endpoint()));
  (void)stopped;
}


// A manager that closes while one of its handshakes ends, opened or accepted: the handshake
// is held right before it would insert its transport until the close has swept the table and
// is stopping the manager's tasks. It is refused, the peer is told, and no transport outlives
// the close on either side.
TEST_F(Establishment, AHandshakeEndingDuringTheCloseMakesNoTransport) {
  for (const bool opener_closes : {true, false}) {
    SCOPED_TRACE(opener_closes ? "the opener closes" : "the listener closes");
    const Node a = node();
    const Node b = node();
    const protocol::EndPoint endpoint = listen(a);
    const Node& closing = opener_closes ? b : a;
    const Node& other = opener_closes ? a : b;
    const std::shared_ptr<TransportManagerInner> inner = TransportManagerAccess::inner(closing.manager);
    std::future<void> parked = transport_test::park_before_transport_insert(*inner);
    auto opening = std::async(std::launch::async, [&] { return open(b, endpoint); });
    ASSERT_EQ(parked.wait_for(20s), std::future_status::ready);
    block_on_net(closing.manager.close());
    const QResult<TransportUnicast> opened = opening.get();
    EXPECT_TRUE(closing.transports().empty());
    ASSERT_FALSE(opened.has_value());
    if (opener_closes) {
      EXPECT_TRUE(opened.error().is<ManagerClosed>()) << opened.error();
      EXPECT_EQ(opened.error().message(),
                fmt::format("The transport manager is closed. Denying new transport with peer: {}", a.qid()));
    } else {
      const auto* refused = opened.error().get<RefusedByPeer>();
      ASSERT_NE(refused, nullptr) << opened.error();
      EXPECT_EQ(refused->reason, close_reason::kGeneric);
    }
    // The listener made its transport before the opener refused it; the Close ends it.
    EXPECT_TRUE(eventually([&] { return other.transports().empty(); }));
  }
}

}  // namespace qurel::transport::establishment_tests
