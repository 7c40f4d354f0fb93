#include <qurel/asio/asio.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

using qurel::net_protocol::PeerConnector;
using qurel::net_protocol::StartConditions;
using qurel::protocol::QurelIdProto;

const QurelIdProto kA = *QurelIdProto::try_from(std::vector<std::uint8_t>{0x0a});
const QurelIdProto kB = *QurelIdProto::try_from(std::vector<std::uint8_t>{0x0b});

PeerConnector pending(std::optional<QurelIdProto> qid) { return PeerConnector{.qid = qid, .terminated = false}; }
PeerConnector done(std::optional<QurelIdProto> qid) { return PeerConnector{.qid = qid, .terminated = true}; }

TEST(StartConditions, EntriesAndThePermit) {
  struct Row {
    const char* name;
    std::function<void(StartConditions&)> ops;
    std::vector<PeerConnector> entries;
    bool released;
  } rows[] = {
      {"terminating an unknown id when it is the only entry",
       [](StartConditions& s) { s.terminate_peer_connector_qid(kA); },
       {done(kA)},
       true},
      {"terminating an unknown id beside a pending entry",
       [](StartConditions& s) {
         s.add_peer_connector_qid(kA);
         s.terminate_peer_connector_qid(kB);
       },
       {pending(kA), done(kB)},
       false},
      {"adding one id twice",
       [](StartConditions& s) {
         s.add_peer_connector_qid(kA);
         s.add_peer_connector_qid(kA);
       },
       {pending(kA)},
       false},
      {"the last of two terminated",
       [](StartConditions& s) {
         std::size_t first = s.add_peer_connector();
         s.add_peer_connector_qid(kB);
         s.terminate_peer_connector(first);
         s.terminate_peer_connector_qid(kB);
       },
       {done(std::nullopt), done(kB)},
       true},
      {"an index past the end changes nothing but still checks",
       [](StartConditions& s) {
         std::size_t first = s.add_peer_connector();
         s.set_peer_connector_qid(first, kA);
         s.terminate_peer_connector_qid(kA);
         (void)s.try_take_notification();
         s.set_peer_connector_qid(7, kB);
         s.terminate_peer_connector(7);
       },
       {done(kA)},
       true},
      {"the peer's answer before the connector knew whom it reached",
       [](StartConditions& s) {
         std::size_t first = s.add_peer_connector();
         s.terminate_peer_connector_qid(kA);
         s.set_peer_connector_qid(first, kA);
       },
       {done(kA), done(kA)},
       true},
      {"naming a connector after a pending entry of its id",
       [](StartConditions& s) {
         std::size_t first = s.add_peer_connector();
         s.add_peer_connector_qid(kA);
         s.set_peer_connector_qid(first, kA);
       },
       {pending(kA), pending(kA)},
       false},
      {"set then terminate by index",
       [](StartConditions& s) {
         std::size_t first = s.add_peer_connector();
         s.add_peer_connector();
         s.set_peer_connector_qid(first, kA);
         s.terminate_peer_connector(first);
       },
       {done(kA), pending(std::nullopt)},
       false},
  };
  for (const auto& row : rows) {
    StartConditions s;
    row.ops(s);
    EXPECT_EQ(s.peer_connectors(), row.entries) << row.name;
    EXPECT_EQ(s.try_take_notification(), row.released) << row.name;
  }
}

// The permit is remembered for a waiter that comes later, and counts once.
TEST(StartConditions, LateWaiterCompletesAtOnce) {
  StartConditions s;
  s.add_peer_connector_qid(kA);
  s.terminate_peer_connector_qid(kA);
  s.terminate_peer_connector_qid(kA);  // a second terminate gives the same single permit
  qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, s.notified());
  EXPECT_FALSE(s.try_take_notification());
}

// A waiter already waiting is woken by the terminate that completes the set, whether that
// comes from a plain thread or from a task; neither call waits.
TEST(StartConditions, WaiterWokenFromAThreadAndFromATask) {
  StartConditions s;
  s.add_peer_connector_qid(kA);
  s.add_peer_connector_qid(kB);
  auto waiter = qurel::runtime::spawn(qurel::runtime::QRuntime::Net, s.notified());
  std::thread plain([&] { s.terminate_peer_connector_qid(kA); });
  plain.join();
  qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, [](StartConditions& s) -> qurel::asio::awaitable<void> {
    s.terminate_peer_connector_qid(kB);
    co_return;
  }(s));
  EXPECT_TRUE(waiter.wait().has_value());
  EXPECT_EQ(s.peer_connectors(), (std::vector{done(kA), done(kB)}));
}

}  // namespace
