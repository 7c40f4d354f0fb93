// LinkCertExpirationManager: the certificate-expiry watcher of one link (TLS, QUIC). A task on
// the acceptor pool sleeps until the peer chain's expiry date, in steps of at most 600 s of
// the wall clock, then warns and calls the link's expire(). The closing flag settles who
// closes the link when close() and the expiry come at about the same moment: the first to
// set it runs the closing sequence, exactly once.
// The task holds the link only weakly; destroying the manager (with its link) cancels it.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qurel::links {

// A link that can be watched. expire() runs the link's closing sequence unless a close() is
// already under way (then it succeeds at once).
class LinkWithCertExpiration {
 public:
  virtual ~LinkWithCertExpiration() = default;
  virtual asio::awaitable<QResult<void>> expire() = 0;
};

// The wall clock and the sleeper of the expiry task, injectable so tests move a fake clock.
// `sleep` must end early when the awaiting task is cancelled.
struct ExpirationClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// system_clock::now and a steady timer on the awaiting task's executor.
ExpirationClock system_expiration_clock();

// The longest single sleep: the wall clock is read again at least this often.
inline constexpr std::chrono::seconds EXPIRATION_MAX_SLEEP{600};

class LinkCertExpirationManager {
 public:
  // Spawns the expiry task on the acceptor pool. `link_type` is "tls" or "quic"; the
  // addresses only serve the log lines.
  LinkCertExpirationManager(std::weak_ptr<LinkWithCertExpiration> link, SocketAddr src, SocketAddr dst,
                            std::string link_type, std::chrono::system_clock::time_point expiration,
                            ExpirationClock clock = system_expiration_clock());
  // Cancels the task (a sleeping task ends at once), without waiting for it.
  ~LinkCertExpirationManager();
  LinkCertExpirationManager(const LinkCertExpirationManager&) = delete;
  LinkCertExpirationManager& operator=(const LinkCertExpirationManager&) = delete;

  // Idempotent; does not wait.
  void cancel_expiration_task();
  // The task's result: success when cancelled or when the link was gone, else expire()'s
  // result; the join error when it failed. Call at most once ("handle should be set").
  asio::awaitable<QResult<void>> wait_for_expiration_task();
  // Sets the closing flag; true when this caller was the first to set it.
  bool set_closing();

 private:
  task::CancellationToken token_;
  std::atomic<bool> closing_{false};
  sync::RawMutex handle_mutex_;
  // Taken out once.
  std::optional<runtime::TaskHandle<QResult<void>>> handle_ QUREL_GUARDED_BY(handle_mutex_);
};

}  // namespace qurel::links
