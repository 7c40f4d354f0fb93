#include <qurel/link_test/link_conformance.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/unixsock_stream/link_manager_unicast_unix_socket_stream.hpp>
#include <qurel/links/unixsock_stream/link_unicast_unix_socket_stream.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qurel::links {
namespace {

namespace fs = std::filesystem;
using link_test::LinkConformance;
using link_test::LinkConformanceCase;
using stream_protocol = asio::local::stream_protocol;

LinkManagerUnicast make_unix(NewLinkSender sender) {
  return std::make_shared<LinkManagerUnicastUnixSocketStream>(std::move(sender));
}

// The conformance rows name their endpoint before any test runs: one directory per test program.
const link_test::TempDir& conformance_dir() {
  static const link_test::TempDir dir;
  return dir;
}

INSTANTIATE_TEST_SUITE_P(UnixsockStream, LinkConformance,
                         ::testing::Values(LinkConformanceCase{
                             .name = "path",
                             .make_manager = make_unix,
                             .listen_endpoint = "unixsock-stream/" + (conformance_dir().path() / "c.sock").string(),
                             .ends_name_each_other = false,
                             .ready_transfers_inline = true}),
                         link_test::case_name);

EndPoint ep(std::string_view path) { return EndPoint::from_str(fmt::format("unixsock-stream/{}", path)).value(); }

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx in lower-case hex, Y one of 8, 9, a, b.
bool is_uuid_v4(std::string_view text) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool ok = shape[i] == 'x'   ? hex
                    : shape[i] == 'y' ? std::string_view("89ab").find(c) != std::string_view::npos
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The close-on-exec flag of this process's descriptor open on `file`.
std::optional<bool> close_on_exec(const std::string& file) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file && !ec) {
      return (::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  return std::nullopt;
}

class UnixsockStream : public ::testing::Test {
 protected:
  UnixsockStream() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastUnixSocketStream>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~UnixsockStream() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  QResult<Locator> listen(const std::string& at) { return rt_.block_on(manager_->new_listener(ep(at))); }
  // Connects to `at` and takes the accepted end from the channel.
  std::pair<LinkUnicast, LinkUnicast> connect(const std::string& at) {
    QResult<LinkUnicast> link = rt_.block_on(manager_->new_link(ep(at)));
    EXPECT_TRUE(link.has_value()) << link.error();
    std::optional<LinkUnicast> accepted = rt_.block_on(receiver_->recv());
    EXPECT_TRUE(accepted.has_value());
    return {link.value(), accepted.value()};
  }
  std::string error_of(const QResult<Locator>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? std::string("listening") : result.error().message();
  }

  link_test::TempDir dir_;
  link_test::TestRuntime rt_{4};
  std::shared_ptr<LinkManagerUnicastUnixSocketStream> manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(UnixsockStream, StaleSocketFileIsReplacedAndOtherFilesAreKept) {
  const std::string stale = path("stale.sock");
  {
    // A listener that died: its socket file stays, nobody holds the lock.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(stale));
  ASSERT_TRUE(listen(stale).has_value());
  auto [link, accepted] = connect(stale);
  EXPECT_EQ(accepted->get_src().address(), stale);

  const std::string regular = path("data.sock");
  std::ofstream(regular) << "keep me";
  const std::string directory = path("dir.sock");
  fs::create_directory(directory);
  fs::create_directory(path("inner"));
  const std::string symlink = path("link.sock");
  fs::create_directory_symlink(path("inner"), symlink);
  for (const std::string& at : {regular, directory, symlink}) {
    EXPECT_EQ(error_of(listen(at)),
              fmt::format("Can not create a new UnixSocketStream listener on {}: existing file is not a socket", at));
    EXPECT_FALSE(fs::exists(at + ".lock")) << at << ": the refused listen left its lock file";
    // The lock was released: the path can be tried again.
    EXPECT_EQ(std::system(fmt::format("flock -n {}.lock true", at).c_str()), 0) << at;
  }
  EXPECT_EQ(read_file(regular), "keep me");
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_symlink(symlink));
  EXPECT_EQ(rt_.block_on(manager_->get_listeners()).size(), 1u);
}

// A socket of another program, bound and listening at `path` with `backlog`; the descriptor.
int listen_elsewhere(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, backlog), 0) << path;
  return fd;
}

// A non-blocking connection to `path`; true when the system took it at once.
bool connect_now(const std::string& path, std::vector<int>& fds) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  fds.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST_F(UnixsockStream, AnotherProgramsLiveSocketIsLeftAlone) {
  struct Case {
    const char* name;
    // The other program accepts nothing more: a connection would wait.
    bool backlog_full;
    // A lock file is there already, unlocked and not ours.
    bool lock_file_before;
  };
  const Case cases[] = {
      {"accepting, no lock file", false, false},
      {"accepting, a lock file before", false, true},
      {"backlog full, no lock file", true, false},
  };
  for (const Case& c : cases) {
    const std::string at = path(fmt::format("other-{}.sock", c.backlog_full ? "full" : c.lock_file_before ? "lock" : "open"));
    const int other = listen_elsewhere(at, c.backlog_full ? 0 : 16);
    std::vector<int> clients;
    if (c.backlog_full) {
      while (connect_now(at, clients)) {
      }
      ASSERT_EQ(errno, EAGAIN) << c.name;
    }
    if (c.lock_file_before) {
      std::ofstream(at + ".lock") << "theirs";
      fs::permissions(at + ".lock", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    struct stat before {};
    ASSERT_EQ(::stat(at.c_str(), &before), 0);

    EXPECT_EQ(error_of(listen(at)),
              fmt::format("Can not create a new UnixSocketStream listener on {}: address already in use", at))
        << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(at.c_str(), &after), 0) << c.name << ": the other program's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the other program's socket was replaced";
    if (c.lock_file_before) {
      EXPECT_EQ(read_file(at + ".lock"), "theirs") << c.name;
      EXPECT_EQ(fs::status(at + ".lock").permissions(),
                fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read)
          << c.name;
    } else {
      EXPECT_FALSE(fs::exists(at + ".lock")) << c.name << ": the refused listen left its lock file";
    }
    for (const int fd : clients) ::close(fd);
    ::close(other);
  }
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
}

TEST_F(UnixsockStream, SecondListenerOnAPathFailsAndTheFirstKeepsWorking) {
  const std::string at = path("busy.sock");
  const Locator locator = listen(at).value();
  auto [sender, receiver] = make_new_link_channel();
  LinkManagerUnicastUnixSocketStream other(std::move(sender));
  const std::string taken =
      fmt::format("Can not create a new UnixSocketStream listener on {} - Unable to acquire lock: ", at);
  for (LinkManagerUnicastTrait* manager :
       {static_cast<LinkManagerUnicastTrait*>(manager_.get()), static_cast<LinkManagerUnicastTrait*>(&other)}) {
    const std::string message = error_of(rt_.block_on(manager->new_listener(ep(at))));
    EXPECT_TRUE(message.starts_with(taken)) << message;
  }
  // Another process cannot take the lock either, and none it starts inherits it.
  EXPECT_NE(std::system(fmt::format("flock -n {}.lock true", at).c_str()), 0);
  EXPECT_EQ(close_on_exec(at + ".lock"), std::optional<bool>(true));
  EXPECT_TRUE(rt_.block_on(other.get_listeners()).empty());
  ASSERT_EQ(rt_.block_on(manager_->get_locators()), std::vector<Locator>{locator});
  auto [link, accepted] = connect(at);
  EXPECT_EQ(accepted->get_src(), locator);
}

TEST_F(UnixsockStream, EndsAreNamedByThePathAndAFreshUuid) {
  const std::string at = path("names.sock");
  const Locator locator = listen(at).value();
  EXPECT_EQ(locator.as_str(), "unixsock-stream/" + at);
  log::CaptureSink sink;
  auto [link, accepted] = connect(at);
  EXPECT_TRUE(sink.contains(fmt::format("Can not create a new UnixSocketStream link bound to \"{}\"", at)));
  EXPECT_EQ(link->get_dst(), locator);
  EXPECT_EQ(accepted->get_src(), locator);
  for (const Locator& unnamed : {link->get_src(), accepted->get_dst()}) {
    EXPECT_EQ(unnamed.protocol(), "unixsock-stream");
    EXPECT_EQ(unnamed.address().size(), 36u);
    EXPECT_TRUE(is_uuid_v4(unnamed.address())) << unnamed.address();
  }
  EXPECT_NE(link->get_src(), accepted->get_dst());
  for (const LinkUnicast& l : {link, accepted}) {
    // Both processes are this one: each end reports the other's user.
    EXPECT_EQ(l->get_peer_uid(), std::optional<std::uint32_t>(::getuid()));
    EXPECT_EQ(l->get_mtu(), 65535);
    EXPECT_TRUE(l->is_reliable());
    EXPECT_TRUE(l->is_streamed());
    EXPECT_FALSE(l->supports_priorities());
    EXPECT_TRUE(l->get_interface_names().empty());
    EXPECT_EQ(l->get_auth_id(), LinkAuthId::unixsock_stream());
    EXPECT_EQ(l->to_string(), fmt::format("{} => {}", l->get_src(), l->get_dst()));
  }
}

TEST_F(UnixsockStream, PeerGoneEndsTheStreamAndFailsWrites) {
  const std::string at = path("gone.sock");
  ASSERT_TRUE(listen(at).has_value());
  auto [link, accepted] = connect(at);
  const std::uint8_t batch[3] = {1, 2, 3};
  ASSERT_TRUE(rt_.block_on(accepted->write_all(batch, 0)).has_value());
  // Releasing the last handle half-closes the socket on its way out.
  { const LinkUnicast dropped = std::exchange(accepted, link); }
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(rt_.block_on(link->read(buffer, 0)).value(), 3u);
  EXPECT_EQ(rt_.block_on(link->read(buffer, 0)).value(), 0u);
  const QResult<void> exact = rt_.block_on(link->read_exact(buffer, 0));
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().message(),
            fmt::format("Read error on UnixSocketStream link {}: End of file", link->to_string()));
  const QResult<std::size_t> written = rt_.block_on(link->write(batch, 0));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            fmt::format("Write error on UnixSocketStream link {}: Broken pipe", link->to_string()));
}

TEST_F(UnixsockStream, DeletedListenerLeavesNoFilesAndFreesThePath) {
  const std::string at = path("del.sock");
  ASSERT_TRUE(listen(at).has_value());
  ASSERT_TRUE(fs::is_socket(at));
  ASSERT_TRUE(fs::exists(at + ".lock"));
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(ep(at))).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
  EXPECT_FALSE(fs::exists(at + ".lock"));
  EXPECT_TRUE(rt_.block_on(manager_->get_locators()).empty());
  ASSERT_TRUE(listen(at).has_value());
  auto [link, accepted] = connect(at);

  const QResult<void> unknown = rt_.block_on(manager_->del_listener(ep(path("none.sock"))));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "Can not delete the UnixSocketStream listener because it has not been found: " + path("none.sock"));
}

TEST_F(UnixsockStream, BadPathsGetTheirErrors) {
  const std::string long_path = path(std::string(120 - dir_.path().string().size(), 'x'));
  const std::string missing_dir = path("no/such.sock");
  const std::string with_nul = path("a") + std::string(1, '\0') + "b";
  struct Case {
    std::string at;
    std::string listener;
    std::string link;
  };
  const Case cases[] = {
      {long_path, fmt::format("Can not create a new UnixSocketStream listener on {}: File name too long", long_path),
       fmt::format("Can not create a new UnixSocketStream link bound to \"{}\": File name too long", long_path)},
      {missing_dir,
       fmt::format("Can not create a new UnixSocketStream listener on {} - Unable to open lock file: No such file or "
                   "directory",
                   missing_dir),
       fmt::format("Can not create a new UnixSocketStream link bound to \"{}\": No such file or directory",
                   missing_dir)},
      {with_nul,
       fmt::format("Can not create a new UnixSocketStream listener on {} - Unable to open lock file: Invalid argument",
                   with_nul),
       fmt::format("Can not create a new UnixSocketStream link bound to \"{}\\0b\": Invalid argument", path("a"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(listen(c.at)), c.listener);
    const QResult<LinkUnicast> link = rt_.block_on(manager_->new_link(ep(c.at)));
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().message(), c.link);
  }
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  // Nothing listens at a path whose listener failed, and it left no lock file behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(long_path)));
  EXPECT_FALSE(fs::exists(long_path + ".lock"));

  // A directory where the lock file goes cannot be opened as one, so it is no lock.
  const std::string under_dir = path("dir.sock");
  ASSERT_TRUE(fs::create_directory(under_dir + ".lock"));
  EXPECT_EQ(
      error_of(listen(under_dir)),
      fmt::format("Can not create a new UnixSocketStream listener on {} - Unable to open lock file: Is a directory",
                  under_dir));
  EXPECT_TRUE(fs::is_directory(under_dir + ".lock"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(under_dir)));
}

TEST(UnixsockStreamAcceptTask, EndsWhenItsSocketHasNoPath) {
  link_test::TestRuntime rt;
  auto acceptor = std::make_shared<stream_protocol::acceptor>(rt.executor());
  acceptor->open(stream_protocol());
  // Abstract names are machine-wide: this process's own, so that parallel runs never meet.
  const std::string name = fmt::format("qurel-test-abstract-{}", ::getpid());
  acceptor->bind(stream_protocol::endpoint(std::string(1, '\0') + name));
  acceptor->listen();
  auto [sender, receiver] = make_new_link_channel();
  const QResult<void> ended =
      rt.block_on(accept_task_unixsock_stream(acceptor, task::CancellationToken(), std::move(sender)));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(),
            fmt::format("Can not create a new UnixSocketStream link bound to \"{}\" (abstract)", name));
}

}  // namespace
}  // namespace qurel::links
