// Test helpers for shared memory: a TMPDIR of the test's own, the peer process (shm_peer,
// started with posix_spawn) and small views of the host state (files, modes, descriptors).
#pragma once

#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/test_support/child_process.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qurel::shm::testing {

// Sets TMPDIR (where lock files live) for a test, and puts the previous value back.
class TmpdirOverride {
 public:
  void set(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR"); old != nullptr) {
      old_ = old;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void restore() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Every test gets a temporary directory of its own as TMPDIR.
class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qurel-shm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmpdir_ = pattern;
    override_.set(tmpdir_);
  }
  void TearDown() override {
    override_.restore();
    std::error_code ignored;
    std::filesystem::remove_all(tmpdir_, ignored);
  }

  const std::string& tmpdir() const { return tmpdir_; }

 private:
  std::string tmpdir_;
  TmpdirOverride override_;
};

// The TMPDIR of every test that uses the process-wide globals: their segments keep their lock
// files there until the process exits, so it is one directory for the whole process (and its
// peers), removed at exit.
inline const std::string& process_tmpdir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/qurel-shm-globals-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    static std::string removed_at_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern;
  }();
  return dir;
}

// Tests over the process-wide globals (GLOBAL_METADATA_STORAGE and the others).
class GlobalShmTest : public ::testing::Test {
 protected:
  void SetUp() override { override_.set(process_tmpdir()); }
  void TearDown() override { override_.restore(); }

 private:
  TmpdirOverride override_;
};

// A provider over a fresh data segment of `size` bytes, chunks aligned to 2^pow.
inline std::shared_ptr<ShmProvider> make_provider(std::size_t size, std::uint8_t pow = 0) {
  auto layout = MemoryLayout::create(size, {pow});
  EXPECT_TRUE(layout);
  auto backend = PosixShmProviderBackend::create(*layout);
  EXPECT_TRUE(backend) << backend.error();
  if (!backend) {
    std::abort();  // nothing to test without one; the expectation above says why
  }
  return ShmProvider::create(std::move(*backend));
}

// An allocation that must succeed; byte i is filled with fill(i).
template <class Fill>
QShmMut alloc_filled(ShmProvider& provider, std::size_t size, Fill fill) {
  auto buffer = provider.alloc(size).wait();
  EXPECT_TRUE(buffer) << fmt::format("{}", buffer.error());
  if (!buffer) {
    std::abort();
  }
  auto bytes = buffer->as_mut();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(fill(i));
  }
  return std::move(*buffer);
}

inline ChunkHeaderType& header_of(const ShmBufInner& buffer) { return buffer.metadata().owned().header(); }

// A TMPDIR of its own and a metadata storage of the test's own (its first segment made).
class StorageTest : public ShmTest {
 protected:
  void SetUp() override {
    ShmTest::SetUp();
    auto made = MetadataStorage::create();
    ASSERT_TRUE(made) << made.error();
    storage_ = std::move(*made);
  }
  // Subclasses drop the descriptors they hold before calling this.
  void TearDown() override {
    storage_.reset();
    ShmTest::TearDown();
  }

  std::unique_ptr<MetadataStorage> storage_;
};

inline std::string object_path(std::uint64_t id) { return "/dev/shm/" + std::to_string(id) + ".qurel"; }
inline std::string lock_path_in(const std::string& dir, std::uint64_t id) {
  return dir + "/" + std::to_string(id) + ".qurel";
}
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}
inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// One run of shm_peer: its stdin and stdout are pipes; it inherits TMPDIR.
class PeerProcess : public test_support::ChildProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) : ChildProcess(QUREL_SHM_PEER, std::move(args)) {
    EXPECT_TRUE(started()) << error();
  }
};

}  // namespace qurel::shm::testing
