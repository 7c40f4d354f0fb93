#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace qurel::links {

namespace {

using Instant = std::chrono::system_clock::time_point;

asio::awaitable<void> sleep_until_date(const ExpirationClock& clock, Instant expiration) {
  for (Instant now = clock.now(); now < expiration; now = clock.now()) {
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(expiration - now);
    co_await clock.sleep(std::min<std::chrono::nanoseconds>(remaining, EXPIRATION_MAX_SLEEP));
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

asio::awaitable<QResult<void>> expiration_task(std::weak_ptr<LinkWithCertExpiration> link, SocketAddr src,
                                               SocketAddr dst, std::string link_type, Instant expiration,
                                               ExpirationClock clock, task::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  const std::string kind = upper(std::move(link_type));
  QLOG(trace, "qurel::links", "Expiration task started for {} link {} => {}", kind, src, dst);
  const auto first = co_await (token.cancelled() || sleep_until_date(clock, expiration));
  if (first.index() == 0) {
    co_return QResult<void>{};
  }
  const std::shared_ptr<LinkWithCertExpiration> alive = link.lock();
  if (!alive) {
    co_return QResult<void>{};
  }
  QLOG(warn, "qurel::links", "Closing {} link {} => {} : remote certificate chain expired", kind, src, dst);
  co_return co_await alive->expire();
}

}  // namespace

ExpirationClock system_expiration_clock() {
  return ExpirationClock{
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep = [](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
      },
  };
}

LinkCertExpirationManager::LinkCertExpirationManager(std::weak_ptr<LinkWithCertExpiration> link, SocketAddr src,
                                                     SocketAddr dst, std::string link_type, Instant expiration,
                                                     ExpirationClock clock)
    : handle_(runtime::spawn(runtime::QRuntime::Acc,
                             expiration_task(std::move(link), std::move(src), std::move(dst), std::move(link_type),
                                             expiration, std::move(clock), token_))) {}

LinkCertExpirationManager::~LinkCertExpirationManager() { token_.cancel(); }

void LinkCertExpirationManager::cancel_expiration_task() { token_.cancel(); }

bool LinkCertExpirationManager::set_closing() { return !closing_.exchange(true, std::memory_order_acq_rel); }

asio::awaitable<QResult<void>> LinkCertExpirationManager::wait_for_expiration_task() {
  std::optional<runtime::TaskHandle<QResult<void>>> handle;
  {
    sync::MutexLock lock(handle_mutex_);
    handle.swap(handle_);
  }
  QUREL_ASSERT(handle.has_value(), "handle should be set");
  QResult<QResult<void>> joined = co_await handle->join();
  if (!joined) {
    co_return std::unexpected(joined.error());
  }
  co_return std::move(*joined);
}

}  // namespace qurel::links
