#include <qurel/links/accept_loop.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qurel::links {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::microseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<QResult<void>> run_accept_loop(const AcceptLoop& loop, QResult<SocketAddr> local,
                                               task::CancellationToken token, AcceptOne accept_one) {
  QResult<std::string> text = local ? QResult<std::string>(to_string(*local)) : std::unexpected(local.error());
  co_return co_await run_accept_loop_on_path(loop, std::move(text), std::move(token), std::move(accept_one));
}

asio::awaitable<QResult<void>> run_accept_loop_on_path(const AcceptLoop& loop, QResult<std::string> local,
                                                       task::CancellationToken token, AcceptOne accept_one) {
  if (!local) {
    QLOG(warn, "qurel::links", "Can not accept {} connections: {}", loop.kind, local.error());
    co_return std::unexpected(local.error());
  }
  QLOG(trace, "qurel::links", "Ready to accept {} connections on: {}", loop.kind, *local);
  for (;;) {
    auto outcome = co_await (token.cancelled() || accept_one());
    if (outcome.index() == 0) {
      co_return QResult<void>{};
    }
    QResult<void>& accepted = std::get<1>(outcome);
    if (!accepted) {
      QLOG(warn, "qurel::links", "{}{}Hint: increase the system open file limit.", accepted.error().message(),
           loop.hint_separator);
      co_await (token.cancelled() || loop.sleep(loop.throttle));
    }
  }
}

}  // namespace qurel::links
