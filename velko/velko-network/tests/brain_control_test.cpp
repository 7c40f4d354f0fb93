// Adaptation commands: the on/off switch, the command reader, apply() against a broker of three
// fake tracks (with and without an allocator), and the command task end to end between two
// sessions on loopback, where the second plays the operator's controller.
#include <velko/network/brain_control.hpp>
#include <velko/network/gcc.hpp>

#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brain_control_test {
namespace {

using namespace std::chrono_literals;
namespace bc = velko::network::brain_control;
namespace lv = velko::network::levers;
namespace gcc = velko::network::gcc;
namespace ns = velko::network::network_state;
using velko::media_wire::WireMode;
using Levers = std::vector<lv::LeverCommand>;

constexpr std::string_view kTarget = "velko_network::brain_control";

// The texts of this module's log lines.
std::vector<std::string> lines(const qurel::log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.target == kTarget) out.push_back(line.text);
  }
  return out;
}

// What the recorded actions read back as.
ns::BrainActions actions_of(ns::NetworkSignals& signals) {
  return signals.external_snapshot_at(std::chrono::steady_clock::now()).actions;
}

TEST(BrainControlSwitch, FollowsTheVariableAndOffStartsNothing) {
  struct Row {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Row> rows = {
      {std::nullopt, true}, {"1", true},     {"yes", true},  {" ON ", true},     {"", false},
      {"  \t", false},      {"0", false},    {"No", false},  {" off ", false},   {"FALSE", false},
  };
  for (const Row& row : rows) {
    qurel::test_support::ScopedEnv env("VELKO_BRAIN_CONTROL", row.value);
    EXPECT_EQ(bc::enabled(), row.on) << (row.value ? "'" + *row.value + "'" : "unset");
  }

  qurel::test_support::ScopedEnv off("VELKO_BRAIN_CONTROL", "off");
  qurel::link_test::TestRuntime rt(1);
  velko::core::test_support::LoopbackPair pair;
  qurel::log::CaptureSink logs;
  ns::NetworkSignals signals;
  const auto task = bc::spawn_brain_control_owned(rt.executor(), pair.first(), "acme", "r1",
                                                  lv::VideoLeverBroker::create(), nullptr, signals);
  EXPECT_FALSE(task.has_value());
  EXPECT_FALSE(velko::core::test_support::LoopbackPair::wait_for_subscriber(pair.second(), "velko/acme/r1/brain/control",
                                                                            200ms))
      << "no subscriber was declared";
  EXPECT_EQ(lines(logs), std::vector<std::string>{});
}

TEST(BrainCommandReader, ObjectAndArrayFormsReadTheSameFields) {
  struct Row {
    const char* text;
    bc::BrainCommand want;
  };
  const std::vector<Row> rows = {
      {"{}", {}},
      {R"({"track":null,"bitrate_kbps":null})", {}},
      {R"({"unknown":1,"unknown":2,"fps":30})", {.fps = 30}},
      {R"({"track":"front","bitrate_kbps":4294967295,"force_keyframe":false,"resolution":[1280,720],)"
       R"("gop_frames":60,"intra_refresh":true,"fps":15,"wire_mode":" DG","repair_rate":0.25,"window":65535,)"
       R"("ceiling_kbps":0,"arq_hold_off_ms":20,"arq_renack_ms":40,"arq_deadline_ms":18446744073709551615})",
       {.track = "front",
        .bitrate_kbps = 4'294'967'295u,
        .force_keyframe = false,
        .resolution = std::pair{1280u, 720u},
        .gop_frames = 60,
        .intra_refresh = true,
        .fps = 15,
        .wire_mode = " DG",
        .repair_rate = 0.25f,
        .window = 65535,
        .ceiling_kbps = 0,
        .arq_hold_off_ms = 20,
        .arq_renack_ms = 40,
        .arq_deadline_ms = 18'446'744'073'709'551'615u}},
      {R"(["rear",1200,true])", {.track = "rear", .bitrate_kbps = 1200, .force_keyframe = true}},
      {R"([null,null,null,[640,360],null,null,null,null,1e300])",
       {.resolution = std::pair{640u, 360u}, .repair_rate = std::numeric_limits<float>::infinity()}},
      {"[]", {}},
      {R"({"repair_rate":-1e39,"window":0})", {.repair_rate = -std::numeric_limits<float>::infinity(), .window = 0}},
  };
  for (const Row& row : rows) {
    const auto command = bc::read_brain_command(row.text);
    ASSERT_TRUE(command.has_value()) << row.text << ": " << command.error().to_string();
    EXPECT_EQ(*command, row.want) << row.text;
  }
}

TEST(BrainCommandReader, RefusesWhatIsNotExactlyACommand) {
  struct Row {
    const char* text;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {R"({"bitrate_kbps":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"({"window":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 11"},
      {R"({"fps":10,"fps":10})", "duplicate field `fps` at line 1 column 11"},
      {R"({"bitrate_kbps":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {R"({"force_keyframe":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"resolution":[1280]})", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {R"({"resolution":[1280,720,1]})", "invalid length 3, expected a tuple of size 2 at line 1 column 15"},
      {R"({"resolution":[1280,-720]})", "invalid value: integer `-720`, expected u32 at line 1 column 21"},
      {R"({"resolution":"1280x720"})", "invalid type: string \"1280x720\", expected a tuple of size 2 at line 1 column 15"},
      {R"({"wire_mode":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"repair_rate":"0.5"})", "invalid type: string \"0.5\", expected f64 at line 1 column 16"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 15, expected at most 14 elements at line 1 column 1"},
      {R"([null,-5])", "invalid value: integer `-5`, expected u32 at line 1 column 7"},
      {"\"bitrate\"", "invalid type: string \"bitrate\", expected struct BrainCommand at line 1 column 1"},
  };
  for (const Row& row : rows) {
    const auto command = bc::read_brain_command(row.text);
    ASSERT_FALSE(command.has_value()) << row.text;
    EXPECT_EQ(command.error().to_string(), row.refusal) << row.text;
  }
  for (const char* text : {"", R"({"fps":)", R"({"fps":1)", "{'fps':1}", R"({"fps":1,})"}) {
    const auto command = bc::read_brain_command(text);
    ASSERT_FALSE(command.has_value()) << text;
    EXPECT_NE(command.error().to_string().find(" at line 1 column "), std::string::npos) << command.error().to_string();
  }
}

TEST(ArqEnvelope, HoldsThePresentTimingsInAlphabeticalOrder) {
  EXPECT_EQ(bc::arq_envelope({}), std::nullopt);
  EXPECT_EQ(bc::arq_envelope({.arq_hold_off_ms = 20, .arq_deadline_ms = 300}), R"({"deadline_ms":300,"hold_off_ms":20})");
  EXPECT_EQ(bc::arq_envelope({.arq_hold_off_ms = 1, .arq_renack_ms = 2, .arq_deadline_ms = 3}),
            R"({"deadline_ms":3,"hold_off_ms":1,"renack_ms":2})");
}

// A broker with three registered fake tracks and a store for the recorded actions.
struct Tracks {
  std::shared_ptr<lv::VideoLeverBroker> broker = lv::VideoLeverBroker::create();
  std::shared_ptr<lv::LeverMailbox> a = broker->register_track("a");
  std::shared_ptr<lv::LeverMailbox> b = broker->register_track("b");
  std::shared_ptr<lv::LeverMailbox> c = broker->register_track("c");
  ns::NetworkSignals signals;

  void apply(const char* json, const gcc::SharedGccHandle* allocator = nullptr) {
    const auto command = bc::read_brain_command(json);
    ASSERT_TRUE(command.has_value()) << json << ": " << command.error().to_string();
    bc::apply(*broker, allocator, *command, signals);
  }
};

TEST(BrainControlApply, LeversReachTheNamedTrackOrEveryTrack) {
  struct Row {
    const char* name;
    std::vector<const char*> commands{};
    Levers a{}, b{}, c{};  // the next take of each track
    std::vector<std::string> logged{};
    ns::BrainActions actions{};
  };
  const std::vector<Row> rows = {
      {.name = "an empty command does nothing", .commands = {"{}"}},
      {.name = "one lever to all three",
       .commands = {R"({"bitrate_kbps":1500})"},
       .a = {lv::SetBitrate{1500}},
       .b = {lv::SetBitrate{1500}},
       .c = {lv::SetBitrate{1500}},
       .logged = {"[brain-control] SetBitrate(1500) -> all tracks (3 applied)"},
       .actions = {.bitrate_kbps = 1500}},
      {.name = "an unregistered track",
       .commands = {R"({"track":"z","bitrate_kbps":900,"force_keyframe":true})"},
       .logged = {"[brain-control] SetBitrate(900) -> track 'z' (no such track)",
                  "[brain-control] RequestKeyframe -> track 'z' (no such track)"},
       .actions = {.bitrate_kbps = 900}},
      {.name = "two commands before a take",
       .commands = {R"({"bitrate_kbps":1000})", R"({"bitrate_kbps":2000,"force_keyframe":true})"},
       .a = {lv::SetBitrate{2000}, lv::RequestKeyframe{}},
       .b = {lv::SetBitrate{2000}, lv::RequestKeyframe{}},
       .c = {lv::SetBitrate{2000}, lv::RequestKeyframe{}},
       .logged = {"[brain-control] SetBitrate(1000) -> all tracks (3 applied)",
                  "[brain-control] SetBitrate(2000) -> all tracks (3 applied)",
                  "[brain-control] RequestKeyframe -> all tracks (3 applied)"},
       .actions = {.bitrate_kbps = 2000}},
      {.name = "every lever to one track, in list order",
       .commands = {R"({"track":"a","force_keyframe":true,"wire_mode":"DGRAM","window":16,"repair_rate":0.5,)"
                    R"("fps":24,"intra_refresh":false,"gop_frames":48,"resolution":[640,360],"bitrate_kbps":800})"},
       .a = {lv::SetBitrate{800}, lv::SetResolution{640, 360}, lv::SetGop{48}, lv::SetIntraRefresh{false},
             lv::SetFps{24}, lv::SetWireMode{WireMode::Datagram}, lv::SetRepairRate{0.5f}, lv::SetWindow{16},
             lv::RequestKeyframe{}},
       .logged = {"[brain-control] SetBitrate(800) -> track 'a' (applied)",
                  "[brain-control] SetResolution { width: 640, height: 360 } -> track 'a' (applied)",
                  "[brain-control] SetGop(48) -> track 'a' (applied)",
                  "[brain-control] SetIntraRefresh(false) -> track 'a' (applied)",
                  "[brain-control] SetFps(24) -> track 'a' (applied)",
                  "[brain-control] SetRepairRate(0.5) -> track 'a' (applied)",
                  "[brain-control] SetWindow(16) -> track 'a' (applied)",
                  "[brain-control] SetWireMode(Datagram) -> track 'a' (applied)",
                  "[brain-control] RequestKeyframe -> track 'a' (applied)"},
       .actions = {.bitrate_kbps = 800,
                   .gop_frames = 48,
                   .fps_cap = 24,
                   .intra_refresh = false,
                   .wire_mode_forced = "datagram",
                   .resolution = std::pair{640u, 360u},
                   .repair_rate = 0.5f,
                   .window = 16}},
      {.name = "reliable by its short name",
       .commands = {R"({"track":"b","wire_mode":"Rel"})"},
       .b = {lv::SetWireMode{WireMode::Reliable}},
       .logged = {"[brain-control] SetWireMode(Reliable) -> track 'b' (applied)"},
       .actions = {.wire_mode_forced = "reliable"}},
      {.name = "an unknown wire mode: no lever, no action",
       .commands = {R"({"wire_mode":" dgram"})", R"({"wire_mode":"QUIC"})"},
       .logged = {"[brain-control] unknown wire_mode ' dgram' (reliable|datagram)",
                  "[brain-control] unknown wire_mode 'quic' (reliable|datagram)"}},
      {.name = "force_keyframe false is no lever", .commands = {R"({"force_keyframe":false})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tracks tracks;
    qurel::log::CaptureSink logs;
    for (const char* command : row.commands) tracks.apply(command);
    EXPECT_EQ(tracks.a->take(), row.a);
    EXPECT_EQ(tracks.b->take(), row.b);
    EXPECT_EQ(tracks.c->take(), row.c);
    EXPECT_EQ(lines(logs), row.logged);
    EXPECT_EQ(actions_of(tracks.signals), row.actions);
  }
}

TEST(BrainControlApply, ExternalCeilingWithAndWithoutAnAllocator) {
  Tracks tracks;
  {
    qurel::log::CaptureSink logs;
    tracks.apply(R"({"ceiling_kbps":0})");
    EXPECT_EQ(lines(logs), std::vector<std::string>{"[brain-control] ceiling_kbps ignored — no SharedGcc (ABR off)"});
  }

  auto [handle, task] = gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());
  const gcc::CeilingAuthority& authority = handle.ceiling_authority();
  {
    qurel::log::CaptureSink logs;
    tracks.apply(R"({"ceiling_kbps":1200,"bitrate_kbps":700})", &handle);
    EXPECT_EQ(authority.external(), 1200u);
    EXPECT_EQ(authority.effective(3000), 1200u);
    tracks.apply(R"({"ceiling_kbps":0})", &handle);
    EXPECT_EQ(authority.external(), std::nullopt);
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"[brain-control] external ceiling -> 1200 kbps",
                                                     "[brain-control] SetBitrate(700) -> all tracks (3 applied)",
                                                     "[brain-control] external ceiling -> released"}));
  }

  // A full channel: the warning, and the ceiling still set for the next allocation.
  while (handle.try_send(gcc::Reallocate{})) {
  }
  {
    qurel::log::CaptureSink logs;
    tracks.apply(R"({"ceiling_kbps":900})", &handle);
    EXPECT_EQ(lines(logs), std::vector<std::string>{
                               "[brain-control] ceiling send failed: allocator channel full or closed"});
    EXPECT_EQ(authority.effective(3000), 900u);
  }
}

// ---- The command task between two sessions

struct CommandTask : ::testing::Test {
  qurel::link_test::TestRuntime rt{2};
  velko::core::test_support::LoopbackPair pair;
  std::shared_ptr<lv::VideoLeverBroker> broker = lv::VideoLeverBroker::create();
  ns::NetworkSignals signals;
  qurel::log::CaptureSink logs;
  std::optional<velko::core::SpawnHandle> task;

  static constexpr const char* kCommandKey = "velko/acme/r1/brain/control";
  static constexpr const char* kEnvelopeKey = "velko/acme/r1/arq/control";

  void start(const gcc::SharedGccHandle* allocator = nullptr) {
    qurel::test_support::ScopedEnv on("VELKO_BRAIN_CONTROL", std::nullopt);
    task = bc::spawn_brain_control_owned(rt.executor(), pair.first(), "acme", "r1", broker, allocator, signals);
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(velko::core::test_support::LoopbackPair::wait_for_subscriber(pair.second(), kCommandKey));
  }
  void send(std::string payload) {
    const auto sent = pair.second().put(qurel::KeyExpr::try_from(kCommandKey), qurel::QBytes(std::move(payload))).wait();
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }
  // The next `count` levers, over as many takes as they need (a command's levers are merged
  // one by one, so a take may come between two of them).
  Levers next(const lv::LeverCommandReceiver& receiver, std::size_t count) {
    Levers out;
    while (out.size() < count) {
      for (const lv::LeverCommand& lever : rt.block_on(receiver.recv())) out.push_back(lever);
    }
    return out;
  }
  bool logged(std::string_view text) const {
    return qurel::test_support::eventually([&] { return logs.contains(text); }, 20s);
  }
  void TearDown() override {
    if (task) task->abort();
  }
};

TEST_F(CommandTask, ASampleOnTheCommandKeyReachesARegisteredMailbox) {
  const lv::LeverCommandReceiver front(broker->register_track("front"));
  start();
  EXPECT_TRUE(logs.contains("[brain-control] listening on velko/acme/r1/brain/control — brain actuation ENABLED"));
  send(R"({"track":"front","bitrate_kbps":1500,"resolution":[1280,720]})");
  EXPECT_EQ(next(front, 2), (Levers{lv::SetBitrate{1500}, lv::SetResolution{1280, 720}}));

  // Bad commands, each applying nothing; the command after them shows they were handled.
  send(R"({"bitrate_kbps":-5})");
  send(R"({"window":70000})");
  send(R"({"fps":5,"fps":5})");
  send("");
  ASSERT_TRUE(pair.second().delete_(qurel::KeyExpr::try_from(kCommandKey)).wait().has_value());
  send("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]");
  send(R"(["front",600,true])");
  EXPECT_EQ(next(front, 2), (Levers{lv::SetBitrate{600}, lv::RequestKeyframe{}}));
  std::size_t bad = 0;
  for (const std::string& line : lines(logs)) bad += line.starts_with("[brain-control] bad command: ");
  EXPECT_EQ(bad, 6u);
  EXPECT_TRUE(logs.contains("[brain-control] bad command: duplicate field `fps` at line 1 column 10"));
  EXPECT_EQ(actions_of(signals), (ns::BrainActions{.bitrate_kbps = 600, .resolution = std::pair{1280u, 720u}}));
}

TEST_F(CommandTask, ArqTimingsGoToTheRelayBeforeTheLeversAreMerged) {
  const auto mailbox = broker->register_track("front");
  // On the robot's own session the delivery runs inside the task's put: what the mailbox holds
  // at that moment shows whether a lever was merged before the put completed.
  std::mutex mutex;
  std::vector<std::string> envelopes;
  std::vector<Levers> pending_at_put;
  auto probe = pair.first()
                   .declare_subscriber(qurel::KeyExpr::try_from(kEnvelopeKey))
                   .callback([&](qurel::Sample sample) {
                     const auto bytes = sample.payload.to_bytes();
                     std::lock_guard lock(mutex);
                     envelopes.emplace_back(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
                     pending_at_put.push_back(mailbox->take());
                   })
                   .wait();
  ASSERT_TRUE(probe.has_value()) << probe.error();
  start();
  send(R"({"arq_renack_ms":40,"bitrate_kbps":900})");
  ASSERT_TRUE(qurel::test_support::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !envelopes.empty();
      },
      20s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(envelopes, std::vector<std::string>{R"({"renack_ms":40})"});
    ASSERT_EQ(pending_at_put, std::vector<Levers>{Levers{}}) << "a lever was merged before the put completed";
  }
  EXPECT_EQ(next(lv::LeverCommandReceiver(mailbox), 1), Levers{lv::SetBitrate{900}});
  EXPECT_TRUE(logged("[brain-control] arq envelope -> router (hold_off=absent renack=40 deadline=absent)"));
  EXPECT_EQ(actions_of(signals), (ns::BrainActions{.bitrate_kbps = 900, .arq_renack_ms = 40}));
}

TEST(BrainControlEnvelope, WithoutAPublisherTheEnvelopeIsDroppedAndTheRestApplies) {
  Tracks tracks;
  qurel::log::CaptureSink logs;
  const bc::BrainCommand command{.bitrate_kbps = 400, .arq_hold_off_ms = 10};
  bc::publish_arq_envelope(nullptr, command, tracks.signals);
  bc::apply(*tracks.broker, nullptr, command, tracks.signals);
  EXPECT_EQ(lines(logs), (std::vector<std::string>{"[brain-control] arq envelope ignored — publisher unavailable",
                                                   "[brain-control] SetBitrate(400) -> all tracks (3 applied)"}));
  EXPECT_EQ(tracks.a->take(), Levers{lv::SetBitrate{400}});
  EXPECT_EQ(actions_of(tracks.signals), (ns::BrainActions{.bitrate_kbps = 400, .arq_hold_off_ms = 10}));
}

TEST_F(CommandTask, EndsWhenItsSessionCloses) {
  start();
  ASSERT_TRUE(pair.first().close().wait().has_value());
  EXPECT_TRUE(qurel::test_support::eventually([&] { return task->is_finished(); }, 20s));
}

}  // namespace
}  // namespace brain_control_test
