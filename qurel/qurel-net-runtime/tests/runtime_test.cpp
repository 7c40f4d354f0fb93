// The runtime's build, state, services and close, with the client and broker strategies.
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/namespace.hpp>
#include <qurel/net/testing/mock_hat.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/shm/watchdog_validator.hpp>
#include <qurel/transport/transport_manager.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "runtime_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

using protocol::WhatAmI;

TEST_F(RuntimeTest, AnUnsetIdIsDrawnAtEachBuildAndLogged) {
  const log::CaptureSink log;
  const Runtime a = runtime("{mode: 'client'}");
  const Runtime b = runtime("{mode: 'client'}");
  EXPECT_NE(a->qid(), b->qid());
  EXPECT_TRUE(log.contains(fmt::format("Using QID: {}", a->qid())));
  EXPECT_TRUE(log.contains(fmt::format("Using QID: {}", b->qid())));
  EXPECT_EQ(a->whatami(), WhatAmI::Client);
}

TEST_F(RuntimeTest, TimestampingFallsBackToTheModeDefault) {
  const struct {
    std::string config;
    bool clock;
  } rows[] = {
      {"{mode: 'router'}", true},
      {"{mode: 'peer'}", false},
      {"{mode: 'client'}", false},
      {"{mode: 'router', timestamping: {enabled: false}}", false},
      {"{mode: 'client', timestamping: {enabled: true}}", true},
      // An entry for another mode only: the node's own mode takes its default.
      {"{mode: 'router', timestamping: {enabled: {peer: false}}}", true},
      {"{mode: 'client', timestamping: {enabled: {router: true}}}", false},
      {"{mode: 'peer', timestamping: {enabled: {peer: true}}}", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.config);
    const Runtime rt = runtime(row.config);
    EXPECT_EQ(rt->hlc() != nullptr, row.clock);
    const std::optional<protocol::Timestamp> first = rt->new_timestamp();
    const std::optional<protocol::Timestamp> second = rt->new_timestamp();
    ASSERT_EQ(first.has_value(), row.clock);
    if (row.clock) {
      EXPECT_LT(*first, *second);
      EXPECT_EQ(first->id, rt->qid());
    }
  }
}

TEST_F(RuntimeTest, NextIdCountsFromOneAcrossThreads) {
  const Runtime rt = runtime("{mode: 'client'}");
  EXPECT_EQ(rt->next_id(), 1u);
  EXPECT_EQ(rt->next_id(), 2u);
  std::vector<std::vector<std::uint32_t>> drawn(8);
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    threads.emplace_back([&rt, &ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(rt->next_id());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 8002u);
}

TEST_F(RuntimeTest, SharedMemoryDisabledGivesNoProvider) {
  const Runtime rt = runtime("{mode: 'client'}");
  EXPECT_EQ(rt->get_shm_provider().kind, ShmProviderStatus::Kind::Off);
  EXPECT_EQ(rt->get_shm_provider().provider, nullptr);
}

// Declared lazy first: run in one process, the eager build's globals would stay.
TEST_F(RuntimeTest, LazySharedMemoryBuildsWithoutItsGlobals) {
  if (shm::global_validator().state() != shm::GlobalState::absent) GTEST_SKIP() << "an earlier test made the globals";
  config::Config c = test_config("{mode: 'client'}");
  c.transport.shared_memory.enabled = true;
  c.transport.shared_memory.mode = config::ShmInitMode::Lazy;
  runtimes_.push_back(build(c).value());
  EXPECT_EQ(shm::global_validator().state(), shm::GlobalState::absent);
}

TEST_F(RuntimeTest, EagerSharedMemoryMakesItsGlobalsAtBuild) {
  config::Config c = test_config("{mode: 'client'}");
  c.transport.shared_memory.enabled = true;
  c.transport.shared_memory.mode = config::ShmInitMode::Init;
  runtimes_.push_back(build(c).value());
  EXPECT_EQ(shm::global_validator().state(), shm::GlobalState::live);
}

TEST_F(RuntimeTest, ASessionWithoutNamespaceGetsItsFace) {
  const Runtime rt = runtime("{mode: 'client'}");
  const Session a = session(rt);
  const Session b = session(rt);
  EXPECT_NE(a.id, b.id);
  const auto face = std::dynamic_pointer_cast<routing::Face>(a.face);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->state->id, a.id);
  EXPECT_TRUE(face->state->is_local);
  EXPECT_EQ(face->state->region, Region::local());
}

TEST_F(RuntimeTest, ANamespaceWrapsWhatTheSessionSendsAndReceives) {
  const Runtime rt = runtime("{mode: 'client', namespace: 'ns'}");
  const Session inside = session(rt);
  ASSERT_NE(std::dynamic_pointer_cast<routing::Namespace>(inside.face), nullptr);
  // A session outside the namespace, as a session of another node would see the keys.
  auto outside_received = std::make_shared<testing::RecordingEPrimitives>();
  const std::shared_ptr<routing::Face> outside = rt.state()->gateway().new_session(outside_received);

  declare(*outside, message::DeclareSubscriber{1, key("ns/a/b")});
  declare(*inside.face, message::DeclareSubscriber{1, key("x")});
  message::Push to_outside = put("a/b");
  inside.face->send_push(to_outside, protocol::Reliability::Reliable);
  message::Push to_inside = put("ns/x");
  outside->send_push(to_inside, protocol::Reliability::Reliable);

  EXPECT_EQ(pushed_keys(*outside_received), std::vector<std::string>{"ns/a/b"});
  EXPECT_EQ(pushed_keys(*inside.received), std::vector<std::string>{"x"});
}

TEST_F(RuntimeTest, MatchingStatusAsksAboutTheNamespacedKey) {
  const Runtime rt = runtime("{mode: 'client', namespace: 'ns'}");
  const Session asking = session(rt);
  const std::shared_ptr<routing::Face> other = rt.state()->gateway().new_session(
      std::make_shared<testing::RecordingEPrimitives>());
  declare(*other, message::DeclareSubscriber{1, key("ns/k")});
  declare(*other, message::DeclareQueryable{2, key("ns/q"), message::QueryableInfoType{true, 0}});

  const auto status = [&](std::string_view k, MatchingStatusType kind, std::size_t face) {
    return rt->matching_status_remote(keyexpr::try_from(k).value(), Locality::Remote, kind, face).matching;
  };
  EXPECT_TRUE(status("k", MatchingStatusType::subscribers(), asking.id));
  EXPECT_FALSE(status("ns/k", MatchingStatusType::subscribers(), asking.id));
  EXPECT_TRUE(status("q", MatchingStatusType::queryables(true), asking.id));
  EXPECT_FALSE(status("k", MatchingStatusType::queryables(false), asking.id));

  const log::CaptureSink log;
  EXPECT_FALSE(status("k", MatchingStatusType::subscribers(), 9999));
  EXPECT_TRUE(log.contains("Unknown session face"));
}

TEST_F(RuntimeTest, TheLiveConfigurationIsSharedWithItsHandles) {
  const Runtime rt = runtime("{mode: 'client', plugins: {p: {x: 1}}}");
  const config::GenericConfig handle = rt->get_config();
  ASSERT_TRUE(handle->insert_json5("plugins/p/x", "2").has_value());
  EXPECT_EQ(rt->get_config()->get("plugins/p/x").value(), "2");
  EXPECT_EQ(rt.state()->config().config().get_json("plugins/p/x").value(), "2");
  EXPECT_EQ(handle->get("mode").value(), "\"client\"");
}

TEST(RuntimeBuild, SettingsFailuresAreTheTransportManagersOwn) {
  const std::filesystem::path dictionary =
      std::filesystem::temp_directory_path() / fmt::format("i50-dictionary-{}", ::getpid());
  std::ofstream(dictionary) << "alice:one\nbob\n";
  const struct {
    std::string name;
    std::function<void(config::Config&)> change;
  } rows[] = {
      {"a malformed dictionary", [&](config::Config& c) { c.transport.auth.usrpwd.dictionary_file = dictionary.string(); }},
      {"a TLS section three link kinds reject",
       [](config::Config& c) {
         c.transport.link.tls.root_ca_certificate = "ca.pem";
         c.transport.link.tls.root_ca_certificate_base64 = config::SecretString("Y2E=");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config c = test_config("{mode: 'client'}");
    row.change(c);
    const config::ExpandedConfig expanded = c.expanded();
    const QResult<transport::TransportManagerBuilder> direct =
        block_on_net(transport::TransportManagerBuilder::from_config(expanded));
    ASSERT_FALSE(direct.has_value());
    const QResult<Runtime> built = build(c);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), direct.error().message());
  }
  std::filesystem::remove(dictionary);
}

TEST(RuntimeBuild, AStrategyThatFailsToStartLeavesNoRuntime) {
  // The North strategy of a peer fails its start; the runtime it was handed is gone after
  // the build, and the transport manager's tasks with it.
  auto handed = std::make_shared<std::weak_ptr<routing::RuntimeHandle>>();
  routing::HatFactory factory = [handed](routing::HatKind kind,
                                         const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
    if (kind != routing::HatKind::Peer) return test_factory()(kind, region);
    auto hat = testing::make_nice_mock_hat(region, WhatAmI::Peer);
    ON_CALL(*hat, init).WillByDefault([handed](routing::TablesData&, std::shared_ptr<routing::RuntimeHandle> rt) {
      *handed = rt;
      return QResult<void>(std::unexpected(QERR("\"client\" is not allowed as gossip target")));
    });
    return hat;
  };
  const QResult<Runtime> built = build(test_config("{mode: 'peer'}"), factory);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "\"client\" is not allowed as gossip target");
  EXPECT_TRUE(eventually([&] { return handed->expired(); }));
}

TEST(RuntimeBuild, WithoutAFactoryTheRealStrategiesServeTheRegions) {
  const QResult<Runtime> client = block_on_net(RuntimeBuilder(test_config("{mode: 'client'}")).build());
  ASSERT_TRUE(client.has_value()) << client.error();
  {
    auto tables = client->state()->gateway().tables()->tables.read();
    EXPECT_NE(dynamic_cast<const routing::hat::client::Hat*>(tables->hats[Region::north()].get()), nullptr);
    EXPECT_NE(dynamic_cast<const routing::hat::broker::Hat*>(tables->hats[Region::local()].get()), nullptr);
  }
  block_on_net(close_inner(*client));
}

TEST(RuntimeClose, ANodeWithNothingOpenLogsOnlyItsThreeSteps) {
  std::optional<Runtime> rt = build(test_config("{mode: 'client'}")).value();
  const WeakRuntime weak = rt->downgrade();
  const task::CancellationToken token = rt->get_cancellation_token();
  log::set_filter("trace");
  const log::CaptureSink log;
  EXPECT_FALSE((*rt)->is_closed());
  block_on_net(close_inner(*rt));
  log::reload_filter_from_env();
  EXPECT_TRUE((*rt)->is_closed());
  EXPECT_TRUE(token.is_cancelled());
  std::vector<std::string> runtime_lines;
  for (const log::CapturedLine& line : log.lines()) {
    if (line.target.starts_with("qurel::net::runtime") || line.target.starts_with("qurel::transport")) {
      runtime_lines.push_back(line.text);
    }
  }
  EXPECT_EQ(runtime_lines, (std::vector<std::string>{"Runtime::close()", "TransportManagerUnicast::clear()",
                                                     "TransportManagerMulticast::clear()"}));
  // A second close does nothing.
  block_on_net(close_inner(*rt));
  EXPECT_TRUE(weak.upgrade().has_value());
  rt.reset();
  EXPECT_FALSE(weak.upgrade().has_value());
}

}  // namespace
}  // namespace qurel::net::runtime::test
