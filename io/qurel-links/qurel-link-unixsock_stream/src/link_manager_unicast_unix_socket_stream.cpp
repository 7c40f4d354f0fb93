#include <qurel/config/describe.hpp>
#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/unixsock_stream/link_manager_unicast_unix_socket_stream.hpp>
#include <qurel/links/unixsock_stream/link_unicast_unix_socket_stream.hpp>
#include <qurel/links/unixsock_stream/unix_sock_stream_locator_inspector.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "debug_forms.hpp"

namespace qurel::links {

using config::debug_quote;
using unixsock_detail::address_debug;
using unixsock_detail::bound_path;
using unixsock_detail::is_utf8;
using unixsock_detail::result_debug;
using stream_protocol = asio::local::stream_protocol;

namespace detail {

// The open lock file of a listener: holding it keeps the exclusive lock; releasing it unlocks
// and closes the descriptor.
class ListenerLock {
 public:
  explicit ListenerLock(int fd) : fd_(fd) {}
  ListenerLock(ListenerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListenerLock& operator=(ListenerLock&&) = delete;
  ListenerLock(const ListenerLock&) = delete;
  ~ListenerLock() { release(); }

  void release() {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN | LOCK_NB);
      (void)::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

}  // namespace detail

namespace {

// A socket address for `path`. Errors: a NUL byte (the path would be cut short, or name the
// abstract namespace) and a path longer than a socket address holds.
QResult<stream_protocol::endpoint> socket_address(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(QError::from_errno(EINVAL));
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(QError::from_errno(ENAMETOOLONG));
  }
  return stream_protocol::endpoint(path);
}

// `in_use`: a live listener holds the path (AddressInUse).
QError listener_error(std::string_view path, std::string_view what, const QError& cause, bool in_use = false) {
  QError error = error_of_kind_if<AddressInUse>(
      in_use, fmt::format("Can not create a new UnixSocketStream listener on {}{}{}", path, what, cause.message()));
  QLOG(warn, "qurel::links::unixsock_stream", "{}", error);
  return error;
}

QError listener_error(std::string_view path) {
  QError error = QERR("Can not create a new UnixSocketStream listener on {}", path);
  QLOG(warn, "qurel::links::unixsock_stream", "{}", error);
  return error;
}

// The files a listen attempt created; deleted when it is refused, so a refusal leaves the
// directory as it found it. Made after the lock is taken, so the files go while it is held.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() {
    for (const std::string& path : paths_) {
      (void)::unlink(path.c_str());
    }
  }

  void add(std::string path) { paths_.push_back(std::move(path)); }
  // The attempt succeeded: the files stay.
  void keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

struct TakenLock {
  detail::ListenerLock lock;
  // This call created the lock file; one that was there before is left as it is.
  bool created;
};

// Opens "<path>.lock" (created if missing, owner read and write, opened read-only) and takes
// its lock.
QResult<TakenLock> take_lock(const std::string& path) {
  const std::string lock_path = path + ".lock";
  if (lock_path.find('\0') != std::string::npos) {
    return std::unexpected(listener_error(path, " - Unable to open lock file: ", QError::from_errno(EINVAL)));
  }
  // Close-on-exec: a child process must never keep the lock alive. Creating exclusively tells
  // a new file from an old one. The old one is opened with create too, so that what cannot be
  // opened so (a directory) is refused rather than taken as the lock; without blocking, so that
  // a FIFO there cannot hold the listener up. A file deleted between the two opens is made
  // again by the second, and then counts as an old one.
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  }
  if (fd < 0) {
    return std::unexpected(listener_error(path, " - Unable to open lock file: ", QError::from_errno(errno)));
  }
  detail::ListenerLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Not ours even if this call made it: another listener opened it and holds it now.
    const int err = errno;
    lock.release();
    return std::unexpected(
        listener_error(path, " - Unable to acquire lock: ", QError::from_errno(err), err == EWOULDBLOCK));
  }
  return TakenLock{std::move(lock), made};
}

// What a non-blocking connection to the socket file at `address` finds. Our own live
// listeners are kept off by the lock; this tells another program's live socket from a dead
// one. Only a refused connection means that nobody listens.
enum class SocketProbe : std::uint8_t { gone, stale, live };

std::expected<SocketProbe, int> probe_socket(const stream_protocol::endpoint& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  const int rc = ::connect(fd, address.data(), static_cast<socklen_t>(address.size()));
  const int err = rc == 0 ? 0 : errno;
  (void)::close(fd);
  switch (err) {
    case 0:
    case EINPROGRESS:
    case EAGAIN:  // accepting, with its backlog full
      return SocketProbe::live;
    case ECONNREFUSED:
      return SocketProbe::stale;
    case ENOENT:
      return SocketProbe::gone;
    default:
      return std::unexpected(err);
  }
}

// Clears the path for bind, with the lock held: a socket file left by a listener that died
// goes; a missing file is the normal case; a live socket and anything else at the path are
// not ours to delete.
QResult<void> remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Missing, or unreachable: bind reports the latter.
    return {};
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(listener_error(path, ": ", QError("existing file is not a socket")));
  }
  QResult<stream_protocol::endpoint> address = socket_address(path);
  if (!address) {
    return {};  // bind reports it
  }
  const std::expected<SocketProbe, int> probed = probe_socket(*address);
  if (!probed) {
    return std::unexpected(listener_error(path, ": ", QError::from_errno(probed.error())));
  }
  if (*probed == SocketProbe::live) {
    return std::unexpected(listener_error(path, ": ", QError("address already in use"), true));
  }
  if (*probed == SocketProbe::stale) {
    (void)::unlink(path.c_str());
  }
  return {};
}

struct BoundListener {
  std::shared_ptr<stream_protocol::acceptor> acceptor;
  std::string path;
};

// Binds a listening socket at `path` with the largest backlog the system allows; the socket
// file it makes is added to `created`.
QResult<BoundListener> bind_listener(const std::string& path, CreatedFiles& created) {
  QResult<stream_protocol::endpoint> address = socket_address(path);
  if (!address) {
    return std::unexpected(listener_error(path, ": ", address.error()));
  }
  auto acceptor = std::make_shared<stream_protocol::acceptor>(runtime::executor(runtime::QRuntime::Acc));
  boost::system::error_code ec;
  acceptor->open(stream_protocol(), ec);
  if (!ec) {
    acceptor->bind(*address, ec);
    if (!ec) {
      created.add(path);
    }
  }
  if (!ec) {
    acceptor->listen(-1, ec);
  }
  if (ec) {
    return std::unexpected(listener_error(path, ": ", QError::from_io(ec), is_address_in_use(ec)));
  }
  const stream_protocol::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    return std::unexpected(listener_error(path, ": ", QError::from_io(ec)));
  }
  std::string bound = bound_path(local);
  if (bound.empty() || !is_utf8(bound)) {
    return std::unexpected(listener_error(path));
  }
  return BoundListener{std::move(acceptor), std::move(bound)};
}

}  // namespace

QResult<bool> UnixSockStreamLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> UnixSockStreamLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

LinkManagerUnicastUnixSocketStream::LinkManagerUnicastUnixSocketStream(NewLinkSender sender)
    : sender_(std::move(sender)), listeners_("UnixSocketStream ") {}

LinkManagerUnicastUnixSocketStream::~LinkManagerUnicastUnixSocketStream() = default;

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastUnixSocketStream::new_link(EndPoint endpoint) {
  const std::string path(endpoint.address());
  auto fail = [&path](const QError& cause) {
    QError error =
        QERR("Can not create a new UnixSocketStream link bound to {}: {}", debug_quote(path), cause.message());
    QLOG(warn, "qurel::links::unixsock_stream", "{}", error);
    return std::unexpected(std::move(error));
  };
  QResult<stream_protocol::endpoint> address = socket_address(path);
  if (!address) {
    co_return fail(address.error());
  }
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(*address, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return fail(QError::from_io(ec));
  }
  boost::system::error_code addr_ec;
  const stream_protocol::endpoint local = socket.local_endpoint(addr_ec);
  if (!addr_ec) {
    (void)socket.remote_endpoint(addr_ec);
  }
  if (addr_ec) {
    co_return fail(QError::from_io(addr_ec));
  }
  std::string src = bound_path(local);
  if (src.empty()) {
    // A connecting socket is not bound to a name: the usual case.
    QLOG(warn, "qurel::links::unixsock_stream", "Can not create a new UnixSocketStream link bound to {}",
         debug_quote(path));
    QResult<std::string> name = new_unnamed_end_name();
    if (!name) {
      co_return fail(name.error());
    }
    src = std::move(*name);
  }
  if (!is_utf8(src)) {
    QError error = QERR("Can not create a new UnixSocketStream link bound to {}", debug_quote(path));
    QLOG(warn, "qurel::links::unixsock_stream", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  QResult<std::shared_ptr<LinkUnicastUnixSocketStream>> link =
      LinkUnicastUnixSocketStream::create(std::move(socket), src, path);
  if (!link) {
    co_return fail(link.error());
  }
  co_return LinkUnicast::single(std::move(*link));
}

asio::awaitable<QResult<void>> accept_task_unixsock_stream(std::shared_ptr<stream_protocol::acceptor> acceptor,
                                                           task::CancellationToken token, NewLinkSender sender) {
  boost::system::error_code ec;
  const stream_protocol::endpoint local = acceptor->local_endpoint(ec);
  QResult<std::string> local_path = std::unexpected(QError(ec.message()));
  if (!ec) {
    local_path = bound_path(local);
    if (local_path->empty() || !is_utf8(*local_path)) {
      QError error = QERR("Can not create a new UnixSocketStream link bound to {}", address_debug(local));
      QLOG(warn, "qurel::links::unixsock_stream", "{}", error);
      co_return std::unexpected(std::move(error));
    }
  }
  const AcceptLoop loop{.kind = "UnixSocketStream",
                        .throttle = std::chrono::microseconds(UNIXSOCKSTREAM_ACCEPT_THROTTLE_TIME)};
  const std::string path = local_path.value_or("");
  AcceptOne accept_one = [&]() -> asio::awaitable<QResult<void>> {
    auto [accept_ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      co_return std::unexpected(QError(accept_ec.message()));
    }
    // The peer's address names nothing: a connecting socket is unnamed.
    QResult<std::string> name = new_unnamed_end_name();
    QResult<std::shared_ptr<LinkUnicastUnixSocketStream>> link =
        name ? LinkUnicastUnixSocketStream::create(std::move(socket), path, *name) : std::unexpected(name.error());
    if (!link) {
      QLOG(warn, "qurel::links::unixsock_stream", "Can not accept UnixSocketStream connection: {}", link.error());
      co_return QResult<void>{};
    }
    QLOG(debug, "qurel::links::unixsock_stream", "Accepted UnixSocketStream connection on: {}", address_debug(local));
    sender.send_or_log(LinkUnicast::single(std::move(*link)));
    co_return QResult<void>{};
  };
  co_return co_await run_accept_loop_on_path(loop, std::move(local_path), std::move(token), std::move(accept_one));
}

asio::awaitable<QResult<Locator>> LinkManagerUnicastUnixSocketStream::new_listener(EndPoint endpoint) {
  const std::string path(endpoint.address());
  QResult<TakenLock> lock = take_lock(path);
  if (!lock) {
    co_return std::unexpected(lock.error());
  }
  // From here a failure deletes the files this attempt made, then drops `lock`, which
  // releases it.
  CreatedFiles created;
  if (lock->created) {
    created.add(path + ".lock");
  }
  QResult<void> cleared = remove_stale_socket(path);
  if (!cleared) {
    co_return std::unexpected(cleared.error());
  }
  QResult<BoundListener> bound = bind_listener(path, created);
  if (!bound) {
    co_return std::unexpected(bound.error());
  }
  QResult<EndPoint> listened =
      EndPoint::create(endpoint.protocol(), bound->path, endpoint.metadata().as_str(), endpoint.config().as_str());
  if (!listened) {
    co_return std::unexpected(listened.error());
  }
  created.keep();
  Locator locator = listened->to_locator();
  task::CancellationToken token;
  // The entry holds the path's lock: a task that ends by itself releases it with its entry,
  // leaving the path free for the next listener. The lock is ours, so no other entry can be
  // under the path.
  listeners_.add(bound->path, std::move(*listened), accept_task_unixsock_stream(bound->acceptor, token, sender_), token,
                 std::make_shared<detail::ListenerLock>(std::move(lock->lock)));
  co_return locator;
}

asio::awaitable<QResult<void>> LinkManagerUnicastUnixSocketStream::del_listener(EndPoint endpoint) {
  const std::string path(endpoint.address());
  // The files go after the task ended and while the entry still holds the lock, so a
  // listener that takes the path next never loses its fresh socket file to this deletion.
  // The lock is released even when the task failed: otherwise the path could never be
  // listened on again in this process.
  const auto delete_files = [&path] {
    (void)::unlink(path.c_str());
    const std::string lock_path = path + ".lock";
    const boost::system::error_code removed = ::unlink(lock_path.c_str()) == 0
                                                  ? boost::system::error_code{}
                                                  : boost::system::error_code(errno, boost::system::system_category());
    QLOG(trace, "qurel::links::unixsock_stream", "UnixSocketStream Domain Socket removal result: {}",
         result_debug(removed));
  };
  QResult<void> removed = co_await listeners_.remove(path, delete_files);
  if (!removed && removed.error().is<ListenerNotFound>()) {
    QLOG(trace, "qurel::links::unixsock_stream", "{}", removed.error());
  }
  co_return removed;
}

asio::awaitable<std::vector<EndPoint>> LinkManagerUnicastUnixSocketStream::get_listeners() {
  co_return listeners_.endpoints();
}

asio::awaitable<std::vector<Locator>> LinkManagerUnicastUnixSocketStream::get_locators() {
  std::vector<Locator> out;
  for (const EndPoint& endpoint : listeners_.endpoints()) {
    out.push_back(endpoint.to_locator());
  }
  co_return out;
}

}  // namespace qurel::links
