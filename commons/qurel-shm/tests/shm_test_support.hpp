// Test helpers for shared memory: a TMPDIR of the test's own, the peer process (shm_peer,
// started with posix_spawn) and small views of the host state (files, modes, descriptors).
#pragma once

#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/shm_provider.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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

// Polls `condition` until it holds or `patience` passed; the final value of the condition.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One run of shm_peer: its stdin and stdout are pipes; it inherits TMPDIR. Lines it prints
// are read with a bound so that a broken peer fails the test instead of hanging it.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), QUREL_SHM_PEER);
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, QUREL_SHM_PEER, &actions, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0) << "posix_spawn " << QUREL_SHM_PEER;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) {
      kill_now();
    }
    close_stdin();
    ::close(stdout_);
  }

  // The next line without its newline, or nothing when the peer printed none in time.
  std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Tells the peer to finish (it waits for the end of its input), then waits for its exit.
  int finish() {
    close_stdin();
    return wait_exit();
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
  }
  // The exit status (128 + signal for a killed peer).
  int wait_exit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace qurel::shm::testing
