#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/segment.hpp>
#include <qurel/shm/shm_global.hpp>

#include "shm_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fstream>
#include <string>
#include <vector>

namespace qurel::shm {
namespace {

using testing::exists;
using testing::object_path;

bool cleanup_records(std::uint64_t id) {
  auto cleanup = cleanup_global().use();
  EXPECT_TRUE(cleanup) << cleanup.error();
  return cleanup && (*cleanup)->contains(id);
}

class CleanupTest : public testing::ShmTest {
 protected:
  std::string lock_path(std::uint64_t id) const { return testing::lock_path_in(tmpdir(), id); }
};

TEST_F(CleanupTest, SegmentsAreRecordedWhileHeldAndOneIdIsOneEntry) {
  std::uint64_t id = 0;
  {
    auto created = Segment<std::uint32_t>::create(4096);
    ASSERT_TRUE(created) << created.error();
    id = created->id();
    EXPECT_TRUE(cleanup_records(id));
    auto again = Segment<std::uint32_t>::open(created->id());  // the same id held twice
    ASSERT_TRUE(again) << again.error();
    const auto size = (*cleanup_global().use())->size();
    again = std::move(created);  // releases the second object: its id goes although one still uses it
    EXPECT_FALSE(cleanup_records(id));
    EXPECT_EQ((*cleanup_global().use())->size(), size - 1);
  }
  EXPECT_FALSE(cleanup_records(id));

  Cleanup widths;
  widths.register_id(std::uint16_t{4242});
  widths.register_id(std::uint32_t{4242});
  EXPECT_EQ(widths.size(), 1u);
  widths.unregister_id(std::uint16_t{4242});
  EXPECT_EQ(widths.size(), 0u);
}

TEST_F(CleanupTest, APeersNormalExitRemovesTheRecordedSegmentsNobodyHolds) {
  auto make_object = [](std::uint64_t id) {
    const int fd = ::shm_open(segment_object_name(id).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
  };
  // Ids of segments a killed process left: with and without their lock file.
  std::vector<std::uint64_t> stale;
  while (stale.size() < 2) {
    auto probe = Segment<std::uint32_t>::create(16);  // draws an id free on this host, then frees it
    ASSERT_TRUE(probe) << probe.error();
    stale.push_back(probe->id());
  }
  make_object(stale[0]);
  std::ofstream(lock_path(stale[0])).flush();
  make_object(stale[1]);
  auto held = Segment<std::uint32_t>::create(4096);
  ASSERT_TRUE(held) << held.error();

  testing::PeerProcess peer({"exit-cleanup", std::to_string(stale[0]), std::to_string(stale[1]),
                             std::to_string(held->id())});
  EXPECT_EQ(peer.read_line(), "registered");
  EXPECT_EQ(peer.wait_exit(), 0);

  EXPECT_FALSE(exists(object_path(stale[0])));
  EXPECT_FALSE(exists(lock_path(stale[0])));
  EXPECT_FALSE(exists(object_path(stale[1])));
  EXPECT_TRUE(exists(object_path(held->id())));
  EXPECT_TRUE(exists(lock_path(held->id())));
}

TEST_F(CleanupTest, AfterTheExitSequenceUsesAreRefusedAndAReleaseStillRemovesItsSegment) {
  testing::PeerProcess peer({"after-exit"});
  auto line = peer.read_line();
  ASSERT_TRUE(line && line->starts_with("id ")) << line.value_or("(nothing)");
  const auto id = std::stoull(line->substr(3));
  const std::string finalised = "Shared-memory global CLEANUP is finalised: the process is past its exit clean-up";
  EXPECT_EQ(peer.read_line(), "create: " + finalised);
  EXPECT_EQ(peer.read_line(), "use: " + finalised);
  EXPECT_EQ(peer.read_line(), "released");
  EXPECT_EQ(peer.read_line(), "cleanup: finalised");  // the release did not recreate it
  EXPECT_EQ(peer.wait_exit(), 0);
  EXPECT_FALSE(exists(object_path(id)));
  EXPECT_FALSE(exists(lock_path(id)));
}

TEST_F(CleanupTest, InitCreatesEveryGlobalOnceAndTheExitFinalisesThemWatchdogsFirstAndCleanupLast) {
  testing::PeerProcess peer({"init"});
  EXPECT_EQ(peer.read_line(), "before threads 0 segments 0");  // nothing until first use
  EXPECT_EQ(peer.read_line(), "after threads 2 segments 1");  // one metadata segment's lock file
  EXPECT_EQ(peer.read_line(), "again threads 2 segments 1");
  for (const char* name : {"GLOBAL_VALIDATOR", "GLOBAL_CONFIRMATOR", "GLOBAL_METADATA_SUBSCRIPTION",
                           "GLOBAL_METADATA_STORAGE", "GLOBAL_CLIENT_STORAGE", "CLEANUP"}) {
    EXPECT_EQ(peer.read_line(), fmt::format("finalised {}", name));
  }
  EXPECT_EQ(peer.read_line(std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_EQ(peer.wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir()));  // the segment went with the exit clean-up
}

// A value that records its own end.
struct Recorder {
  Recorder(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(&log) {}
  Recorder(const Recorder&) = delete;
  ~Recorder() { log->push_back(name); }
  std::string name;
  std::vector<std::string>* log;
};

TEST(ShmGlobalTest, FinalisesInReverseOrderOfRegistrationIncludingAGlobalMadeDuringAnothersConstruction) {
  ExitSequence sequence;
  std::vector<std::string> ended;
  auto recorder = [&](const char* name) {
    return [&ended, name](std::optional<Recorder>& slot) -> QResult<void> {
      slot.emplace(name, ended);
      return {};
    };
  };
  ShmGlobal<Recorder> inner("inner", recorder("inner"), sequence);
  ShmGlobal<Recorder> late("late", recorder("late"), sequence);
  ShmGlobal<Recorder> never_used("never-used", recorder("never-used"), sequence);
  ShmGlobal<Recorder> outer(
      "outer",
      [&](std::optional<Recorder>& slot) -> QResult<void> {
        QTRY(inner.use());  // made while outer is being constructed: registered after it
        slot.emplace("outer", ended);
        return {};
      },
      sequence);

  ASSERT_TRUE(outer.use());
  ASSERT_TRUE(late.use());
  sequence.run();

  EXPECT_EQ(ended, (std::vector<std::string>{"late", "inner", "outer"}));
  EXPECT_TRUE(sequence.closed());
  for (auto* global : {&inner, &late, &outer}) {
    EXPECT_EQ(global->state(), GlobalState::finalised) << global->name();
  }
  auto refused = never_used.use();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Shared-memory global never-used was refused: first used after the process's exit clean-up");
  EXPECT_EQ(never_used.state(), GlobalState::refused);
}

TEST(ShmGlobalTest, AFinaliserThatFirstUsesAnotherGlobalGetsItFinalisedInAFurtherRound) {
  ExitSequence sequence;
  std::vector<std::string> ended;
  ShmGlobal<Recorder> made_at_exit("made-at-exit", [&](std::optional<Recorder>& slot) -> QResult<void> {
    slot.emplace("made-at-exit", ended);
    return {};
  }, sequence);
  struct UsesAnotherAtEnd {
    UsesAnotherAtEnd(ShmGlobal<Recorder>* other, std::vector<std::string>* ended) : other(other), ended(ended) {}
    UsesAnotherAtEnd(const UsesAnotherAtEnd&) = delete;
    ShmGlobal<Recorder>* other;
    std::vector<std::string>* ended;
    ~UsesAnotherAtEnd() {
      ended->push_back(other->use() ? "user saw it live" : "user was refused");
    }
  };
  ShmGlobal<UsesAnotherAtEnd> user("user", [&](std::optional<UsesAnotherAtEnd>& slot) -> QResult<void> {
    slot.emplace(&made_at_exit, &ended);
    return {};
  }, sequence);
  ASSERT_TRUE(user.use());
  sequence.run();
  EXPECT_EQ(ended, (std::vector<std::string>{"user saw it live", "made-at-exit"}));
  EXPECT_EQ(made_at_exit.state(), GlobalState::finalised);
}

TEST(ShmGlobalTest, AFailedConstructionIsReportedAndRetriedAndFinalisedGlobalsRefuseUses) {
  ExitSequence sequence;
  int attempts = 0;
  ShmGlobal<int> global("GLOBAL_TEST", [&](std::optional<int>& slot) -> QResult<void> {
    if (++attempts == 1) {
      return std::unexpected(QERR("no room for the first segment"));
    }
    slot.emplace(7);
    return {};
  }, sequence);

  auto first = global.use();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no room for the first segment");
  EXPECT_EQ(global.state(), GlobalState::absent);
  EXPECT_FALSE(global.use_if_live());
  {
    auto second = global.use();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(**second, 7);
  }
  EXPECT_EQ(attempts, 2);
  sequence.run();
  auto after = global.use();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Shared-memory global GLOBAL_TEST is finalised: the process is past its exit clean-up");
  EXPECT_FALSE(global.use_if_live());
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace qurel::shm
