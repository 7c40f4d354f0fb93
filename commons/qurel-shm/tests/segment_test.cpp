#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/segment.hpp>

#include "shm_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <fstream>

namespace qurel::shm {
namespace {

using testing::exists;
using testing::lock_path_in;
using testing::object_path;

// An id whose object does not exist on this host yet (the object namespace is host-wide).
std::uint32_t fresh_segment_id(std::uint32_t mask = 0xffffffffu) {
  while (true) {
    std::uint32_t id = 0;
    EXPECT_EQ(::getrandom(&id, sizeof id, 0), static_cast<ssize_t>(sizeof id));
    id &= mask;
    if (id != 0 && !exists(object_path(id))) {
      return id;
    }
  }
}

std::atomic<std::uint32_t> g_forced_id{0};
std::atomic<int> g_forced_draws{0};
std::uint32_t forced_segment_id() {
  ++g_forced_draws;
  return g_forced_id.load();
}

int failing_mlock(const void*, std::size_t) {
  errno = ENOMEM;
  return -1;
}

class SegmentTest : public testing::ShmTest {
 protected:
  void TearDown() override {
    set_segment_id_source_for_tests(nullptr);
    set_mlock_for_tests(nullptr);
    for (auto id : leftovers_) {
      ::shm_unlink(segment_object_name(id).c_str());
    }
    ShmTest::TearDown();
  }

  // Makes the next creations draw `id` only.
  void force_id(std::uint32_t id) {
    g_forced_id = id;
    g_forced_draws = 0;
    set_segment_id_source_for_tests(forced_segment_id);
    leftovers_.push_back(id);
  }

  // What a process that died leaves: an object of `size` bytes and, optionally, its lock file.
  void leave_stale_segment(std::uint32_t id, std::size_t size, bool with_lock_file) {
    leftovers_.push_back(id);
    int fd = ::shm_open(segment_object_name(id).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    if (with_lock_file) {
      std::ofstream(lock_path(id)).flush();
    }
  }

  std::string lock_path(std::uint64_t id) const { return lock_path_in(tmpdir(), id); }
  bool files_exist(std::uint64_t id) const { return exists(object_path(id)) && exists(lock_path(id)); }
  bool files_gone(std::uint64_t id) const { return !exists(object_path(id)) && !exists(lock_path(id)); }

  std::vector<std::uint32_t> leftovers_;
};

// How many mappings of segment `id` this process has.
std::size_t mappings_of(std::uint64_t id) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = "/dev/shm/" + segment_object_name(id);
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.ends_with(name) ? 1 : 0;
  }
  return count;
}

TEST_F(SegmentTest, CreatesObjectAndLockFileNamedByIdWithOwnerOnlyModeAndReportedLength) {
  auto wide = Segment<std::uint32_t>::create(1000);
  ASSERT_TRUE(wide) << wide.error();
  auto narrow = Segment<std::uint16_t>::create(64);
  ASSERT_TRUE(narrow) << narrow.error();
  for (auto [id, len] : {std::pair<std::uint64_t, std::size_t>{wide->id(), wide->len()}, {narrow->id(), narrow->len()}}) {
    EXPECT_EQ(testing::mode_of(object_path(id)), 0600u);
    EXPECT_EQ(testing::mode_of(lock_path(id)), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(object_path(id).c_str(), &st), 0);
    EXPECT_EQ(len, static_cast<std::size_t>(st.st_size));
  }
  std::memset(wide->address(), 0x5a, wide->len());  // the whole reported length is usable
  EXPECT_EQ(fmt::format("{}", *wide), fmt::format("Segment {{ shmem: {} }}", wide->address()));
}

TEST_F(SegmentTest, LogsEverySystemCallAtTraceAndCreationAndOpeningAtDebug) {
  log::set_filter("qurel_shm=trace");
  log::CaptureSink sink;
  std::uint64_t id = 0;
  {
    auto created = Segment<std::uint32_t>::create(100);
    ASSERT_TRUE(created) << created.error();
    id = created->id();
    auto opened = Segment<std::uint32_t>::open(created->id());
    ASSERT_TRUE(opened) << opened.error();
  }
  log::set_filter("");
  std::vector<std::string> texts;
  for (const auto& line : sink.lines()) {
    texts.push_back(line.target + " " + line.text);
  }
  auto name = segment_object_name(id);
  for (const auto& expected : {
           fmt::format("qurel_shm::shm::unix shm_open(name={}, flag=O_RDWR | O_CREAT | O_EXCL, mode=S_IRUSR | S_IWUSR)", name),
           fmt::format("qurel_shm::shm::unix open(name=\"{}\", flag=O_RDWR, mode=S_IRUSR | S_IWUSR)", lock_path(id)),
           fmt::format("qurel_shm::shm::unix shm_open(name={}, flag=O_RDWR, mode=S_IRUSR | S_IWUSR)", name),
           fmt::format("qurel_shm::posix_shm::segment Created SHM segment, len: 100, id: {}", id),
           fmt::format("qurel_shm::posix_shm::segment Opened SHM segment, id: {}", id),
       }) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  for (const auto& prefix : {"qurel_shm::shm::unix ftruncate(fd=", "qurel_shm::shm::unix mmap(addr=NULL, length=100, prot=3, flags=4001, f=",
                             "qurel_shm::shm::unix mlock(addr=", "qurel_shm::shm::unix munmap(addr="}) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }))
        << prefix;
  }
}

TEST_F(SegmentTest, TwoProcessesShareASegmentAndTheLastReleaseRemovesIt) {
  for (const bool peer_releases_first : {false, true}) {
    SCOPED_TRACE(peer_releases_first ? "peer releases first" : "creator releases first");
    auto created = Segment<std::uint32_t>::create(4096);
    ASSERT_TRUE(created) << created.error();
    std::optional<Segment<std::uint32_t>> segment(std::move(*created));
    const auto id = segment->id();
    static_cast<std::uint8_t*>(segment->address())[0] = 171;
    testing::PeerProcess peer({"open", std::to_string(id)});
    EXPECT_EQ(peer.read_line(), "opened 171");
    if (peer_releases_first) {
      EXPECT_EQ(peer.finish(), 0);
      EXPECT_TRUE(files_exist(id));
      segment.reset();
    } else {
      segment.reset();
      EXPECT_TRUE(files_exist(id));
      EXPECT_EQ(peer.finish(), 0);
    }
    EXPECT_TRUE(files_gone(id));
  }
}

TEST_F(SegmentTest, AKilledCreatorsSegmentCanBeOpenedAndReadAndTheOpenerRemovesIt) {
  testing::PeerProcess creator({"create", "8192", "7"});
  auto line = creator.read_line();
  ASSERT_TRUE(line && line->starts_with("id ")) << line.value_or("(nothing)");
  const auto id = static_cast<std::uint32_t>(std::stoul(line->substr(3)));
  leftovers_.push_back(id);
  creator.kill_now();
  ASSERT_TRUE(files_exist(id));
  {
    auto opened = Segment<std::uint32_t>::open(id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->len(), 8192u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(opened->address())[8191], 7);
  }
  EXPECT_TRUE(files_gone(id));
}

TEST_F(SegmentTest, OpeningFailsWithTheExactErrors) {
  const auto stale = fresh_segment_id();
  leave_stale_segment(stale, 4096, true);
  const auto unsized = fresh_segment_id();
  leave_stale_segment(unsized, 0, true);
  auto elsewhere = Segment<std::uint32_t>::create(4096);  // its lock file is in this TMPDIR only
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  const auto elsewhere_id = elsewhere->id();

  struct Case {
    const char* name;
    std::uint32_t id;
    std::function<void()> arrange;
    std::string error;
  };
  int exclusive = -1;
  const std::string other_dir = tmpdir() + "/other";
  const std::vector<Case> cases = {
      {.name = "lock file missing in this TMPDIR",
       .id = elsewhere_id,
       .arrange = [&] { ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0); ::setenv("TMPDIR", other_dir.c_str(), 1); },
       .error = fmt::format("Unable to open POSIX shm segment: OS error {}", ENOENT)},
      {.name = "lock file locked exclusively",
       .id = stale,
       .arrange = [&] { exclusive = ::open(lock_path(stale).c_str(), O_RDWR); ASSERT_EQ(::flock(exclusive, LOCK_EX | LOCK_NB), 0); },
       .error = "Unable to open POSIX shm segment: segment is invalid!"},
      {.name = "object of size 0", .id = unsized, .arrange = [] {}, .error = "Unable to open POSIX shm segment: segment is invalid!"},
      {.name = "mlock fails",
       .id = stale,
       .arrange = [&] { set_mlock_for_tests(failing_mlock); },
       .error = fmt::format("Unable to open POSIX shm segment: OS error {}", ENOMEM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto fds = testing::open_fd_count();
    const auto mappings = mappings_of(c.id);
    auto opened = Segment<std::uint32_t>::open(c.id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(testing::open_fd_count(), fds);
    EXPECT_EQ(mappings_of(c.id), mappings);
    ::setenv("TMPDIR", tmpdir().c_str(), 1);
    if (exclusive >= 0) {
      ::close(exclusive);
      exclusive = -1;
    }
    set_mlock_for_tests(nullptr);
  }
  EXPECT_TRUE(files_exist(stale));  // failed openings remove nothing
}

TEST_F(SegmentTest, AFailingMlockFailsCreationWithItsCodeAndLeavesNoDescriptorOrMapping) {
  const auto id = fresh_segment_id();
  force_id(id);
  set_mlock_for_tests(failing_mlock);
  const auto fds = testing::open_fd_count();
  auto created = Segment<std::uint32_t>::create(4096);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), fmt::format("Unable to create POSIX shm segment: OS error {}", ENOMEM));
  EXPECT_EQ(testing::open_fd_count(), fds);
  EXPECT_EQ(mappings_of(id), 0u);
  EXPECT_EQ(g_forced_draws.load(), 1);  // an OS error is not retried with another id
}

TEST_F(SegmentTest, GivesUpAfterOneHundredTakenIdsAndBothWidthsShareTheNames) {
  const auto id = fresh_segment_id(0xffff);
  auto wide = SegmentImpl<std::uint32_t>::create(id, 4096);
  ASSERT_TRUE(wide);
  force_id(id);
  auto narrow = Segment<std::uint16_t>::create(4096);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(), "Unable to dedicate POSIX shm segment file after 100 tries!");
  EXPECT_EQ(g_forced_draws.load(), 100);
  auto direct = SegmentImpl<std::uint16_t>::create(static_cast<std::uint16_t>(id), 4096);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, SegmentCreateFailure::Kind::id_in_use);
}

TEST_F(SegmentTest, EnsureNotPersistentRemovesOnlyWhatNobodyHolds) {
  const auto unlocked = fresh_segment_id();
  leave_stale_segment(unlocked, 4096, true);
  const auto no_lock_file = fresh_segment_id();
  leave_stale_segment(no_lock_file, 4096, false);
  const auto locked_by_descriptor = fresh_segment_id();
  leave_stale_segment(locked_by_descriptor, 4096, true);
  const int shared = ::open(lock_path(locked_by_descriptor).c_str(), O_RDWR);
  ASSERT_EQ(::flock(shared, LOCK_SH | LOCK_NB), 0);
  auto held = Segment<std::uint32_t>::create(4096);
  ASSERT_TRUE(held) << held.error();

  for (auto id : {unlocked, no_lock_file, locked_by_descriptor, held->id()}) {
    ensure_not_persistent(id);
  }
  EXPECT_TRUE(files_gone(unlocked));
  EXPECT_FALSE(exists(object_path(no_lock_file)));
  EXPECT_TRUE(files_exist(locked_by_descriptor));
  EXPECT_TRUE(files_exist(held->id()));
  ::close(shared);
}

TEST_F(SegmentTest, ALinkInPlaceOfALockFileIsNeitherFollowedNorRemovedThrough) {
  const auto id = fresh_segment_id();
  leave_stale_segment(id, 4096, false);
  const std::string target = tmpdir() + "/precious";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(::symlink(target.c_str(), lock_path(id).c_str()), 0);

  auto opened = Segment<std::uint32_t>::open(id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), fmt::format("Unable to open POSIX shm segment: OS error {}", ELOOP));
  ensure_not_persistent(id);

  EXPECT_TRUE(exists(object_path(id)));
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  const int fd = ::open(target.c_str(), O_RDWR);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "nothing holds a lock on the link's target";
  ::close(fd);
}

}  // namespace
}  // namespace qurel::shm
