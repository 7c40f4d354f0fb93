#include <qurel/links/stream_socket.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include "last_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace qurel::links {

namespace {

using detail::last_error;

}  // namespace

namespace detail {

// A duplicate of the descriptor registered with one io_context's reactor. Shared by the socket
// and by the context's record of registrations, which closes it when the context goes.
struct StreamRegistration {
  explicit StreamRegistration(asio::execution_context* context) : context(context) {}

  asio::execution_context* const context;
  // Against the context's closing the descriptor from another thread.
  sync::RawMutex mutex;
  // Empty once closed.
  std::optional<asio::posix::stream_descriptor> descriptor QUREL_GUARDED_BY(mutex);

  void close() {
    sync::MutexLock lock(mutex);
    descriptor.reset();
  }
  void cancel() {
    sync::MutexLock lock(mutex);
    boost::system::error_code ignored;
    if (descriptor) descriptor->cancel(ignored);
  }
  bool is_open() {
    sync::MutexLock lock(mutex);
    return descriptor.has_value();
  }
};

}  // namespace detail

namespace {

using Registration = detail::StreamRegistration;

// The registrations made on one execution context: shut down (and so closed) before the
// context's reactor, since this service is added after it.
class Registrations final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Registrations(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Registration>& registration) {
    sync::MutexLock lock(mutex_);
    std::erase_if(registrations_, [](const std::weak_ptr<Registration>& r) { return r.expired(); });
    registrations_.push_back(registration);
  }

 private:
  void shutdown() override {
    sync::MutexLock lock(mutex_);
    for (const std::weak_ptr<Registration>& weak : registrations_) {
      if (const auto registration = weak.lock()) registration->close();
    }
    registrations_.clear();
  }

  sync::RawMutex mutex_;
  std::vector<std::weak_ptr<Registration>> registrations_ QUREL_GUARDED_BY(mutex_);
};

asio::execution_context::id Registrations::id;

// A registration of a duplicate of `fd` on `executor`'s context, or the error.
std::expected<std::shared_ptr<Registration>, boost::system::error_code> register_on(
    int fd, const asio::any_io_executor& executor) {
  if (fd < 0) return std::unexpected(boost::system::error_code(asio::error::bad_descriptor));
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  auto registration = std::make_shared<Registration>(&context);
  boost::system::error_code ec;
  {
    sync::MutexLock lock(registration->mutex);  // not shared yet: uncontended
    registration->descriptor.emplace(executor);
    registration->descriptor->assign(copy, ec);
  }
  if (ec) {
    ::close(copy);
    return std::unexpected(ec);
  }
  // After the descriptor: the reactor's service exists by now, so this one shuts down first.
  asio::use_service<Registrations>(context).add(registration);
  return registration;
}

// Waits on `registration` for `what`; a registration its context has closed reports
// operation_aborted, as a cancelled wait does.
asio::awaitable<boost::system::error_code> wait_on(const std::shared_ptr<Registration>& registration,
                                                   asio::posix::descriptor_base::wait_type what) {
  asio::posix::stream_descriptor* descriptor = nullptr;
  {
    sync::MutexLock lock(registration->mutex);
    if (!registration->descriptor) co_return asio::error::operation_aborted;
    descriptor = &*registration->descriptor;
  }
  // Only this context closes it, and not while one of its coroutines runs here. The reactor
  // re-arms the descriptor for each such wait, so it also reports bytes that came before it.
  auto [ec] = co_await descriptor->async_wait(what, asio::as_tuple(asio::use_awaitable));
  runtime::TurnBudget::note_wait();  // resumed through the worker's queue: a turn given back
  co_return ec;
}

}  // namespace

StreamSocket::StreamSocket(int fd) : fd_(fd) {
  if (fd_ >= 0) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

DescriptorWaits::~DescriptorWaits() { close(); }

asio::awaitable<boost::system::error_code> DescriptorWaits::wait(asio::socket_base::wait_type what) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  if (what == asio::socket_base::wait_read) {
    std::shared_ptr<Registration> reading;
    {
      sync::MutexLock lock(mutex_);
      if (closed_) co_return asio::error::bad_descriptor;
      if (!reading_ || reading_->context != context || !reading_->is_open()) {
        if (reading_) reading_->close();
        auto made = register_on(fd_, executor);
        if (!made) co_return made.error();
        reading_ = std::move(*made);
      }
      reading = reading_;
    }
    co_return co_await wait_on(reading, asio::posix::descriptor_base::wait_read);
  }
  std::shared_ptr<Registration> made;
  {
    sync::MutexLock lock(mutex_);
    if (closed_) co_return asio::error::bad_descriptor;
    auto registered = register_on(fd_, executor);
    if (!registered) co_return registered.error();
    made = std::move(*registered);
    writing_ = made;
  }
  const boost::system::error_code ec =
      co_await wait_on(made, what == asio::socket_base::wait_write ? asio::posix::descriptor_base::wait_write
                                                                   : asio::posix::descriptor_base::wait_error);
  {
    sync::MutexLock lock(mutex_);
    if (writing_ == made) writing_.reset();
  }
  made->close();
  co_return ec;
}

void DescriptorWaits::cancel() {
  sync::MutexLock lock(mutex_);
  if (reading_) reading_->cancel();
  if (writing_) writing_->cancel();
}

void DescriptorWaits::drop_read_registration() {
  sync::MutexLock lock(mutex_);
  if (reading_) reading_->close();
  reading_.reset();
}

void DescriptorWaits::close() {
  sync::MutexLock lock(mutex_);
  closed_ = true;
  if (reading_) reading_->close();
  if (writing_) writing_->close();
  reading_.reset();
  writing_.reset();
}

StreamSocket::~StreamSocket() {
  waits_.close();  // the duplicates, while their contexts live
  if (fd_ < 0) return;
  // The peer reads the end of the stream.
  ::shutdown(fd_, SHUT_WR);
  // close() would wait out a linger on the socket; the release must not block.
  const ::linger off{0, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd_);
}

StreamAttempt StreamSocket::try_write(std::span<const std::uint8_t> buffer) { return try_send(fd_, buffer); }

StreamAttempt StreamSocket::try_read(std::span<std::uint8_t> buffer) {
  if (drained_) {
    drained_ = false;
    return StreamAttempt::blocked(asio::socket_base::wait_read);
  }
  const StreamAttempt a = try_recv(fd_, buffer);
  drained_ = !a.ec && a.n < buffer.size();
  return a;
}

asio::awaitable<boost::system::error_code> StreamSocket::wait(asio::socket_base::wait_type what) {
  return waits_.wait(what);  // the waits' own coroutine, without a frame of its own here
}

boost::system::error_code StreamSocket::shutdown_send() {
  if (fd_ < 0) return asio::error::bad_descriptor;
  if (::shutdown(fd_, SHUT_WR) != 0) return last_error();
  return {};
}

asio::awaitable<QResult<void>> stream_write_all_vectored(StreamSocket& socket,
                                                         std::span<const std::span<const std::uint8_t>> buffers,
                                                         const StreamKind& kind, const LinkUnicastTrait& link) {
  // Inline for the writes a transport gathers (a train of Fragments included).
  boost::container::small_vector<iovec, 80> storage;
  for (const auto& b : buffers) {
    if (!b.empty()) storage.push_back(iovec{const_cast<std::uint8_t*>(b.data()), b.size()});
  }
  std::span<iovec> left(storage);
  while (!left.empty()) {
    auto sent = detail::send_gathered(socket.native_handle(), left);
    if (!sent) co_return std::unexpected(stream_transfer_error("Write", kind, link, sent.error()));
    if (*sent == 0) {
      if (const auto ec = co_await socket.wait(asio::socket_base::wait_write)) {
        co_return std::unexpected(stream_transfer_error("Write", kind, link, ec));
      }
      continue;
    }
    detail::consume_iovecs(left, *sent);
  }
  co_return QResult<void>{};
}

}  // namespace qurel::links
