// The new-link channel: an unbounded multi-producer, single-consumer queue of LinkUnicast
// handles. Accept tasks send every accepted link into it, in the order of acceptance; the
// transport layer owns the receiving end and drains it.
// NewLinkSender: copyable; send() never waits and fails once the receiver is gone.
// NewLinkReceiver: move-only; recv() gives nothing once every sender is gone and the queue
// is empty. Dropping the receiver drops the links still queued.
// Thread safety: senders may be used from any thread at once; one task receives at a time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <source_location>
#include <utility>

namespace qurel::links {

namespace detail {
struct NewLinkChannelState;
struct NewLinkSenderGuard;
}  // namespace detail

class NewLinkSender {
 public:
  // Queues `link`. Error: the receiver was dropped (the link is dropped too).
  QResult<void> send(LinkUnicast link) const;
  // send(), logging a failure at error level as "<file>-<line>: <error text>" with the
  // caller's location. Every accept loop hands its links over through this.
  void send_or_log(LinkUnicast link, std::source_location where = std::source_location::current()) const;

 private:
  friend std::pair<NewLinkSender, class NewLinkReceiver> make_new_link_channel();
  NewLinkSender(std::shared_ptr<detail::NewLinkChannelState> state, std::shared_ptr<detail::NewLinkSenderGuard> guard)
      : state_(std::move(state)), guard_(std::move(guard)) {}

  std::shared_ptr<detail::NewLinkChannelState> state_;
  // Shared by all copies: its release tells the receiver that the last sender is gone.
  std::shared_ptr<detail::NewLinkSenderGuard> guard_;
};

class NewLinkReceiver {
 public:
  NewLinkReceiver(NewLinkReceiver&&) noexcept = default;
  NewLinkReceiver& operator=(NewLinkReceiver&&) noexcept;
  NewLinkReceiver(const NewLinkReceiver&) = delete;
  NewLinkReceiver& operator=(const NewLinkReceiver&) = delete;
  ~NewLinkReceiver();

  // The next link, waiting for one; nothing when every sender is gone and nothing is queued.
  asio::awaitable<std::optional<LinkUnicast>> recv();
  // The next queued link without waiting.
  std::optional<LinkUnicast> try_recv();

 private:
  friend std::pair<NewLinkSender, NewLinkReceiver> make_new_link_channel();
  explicit NewLinkReceiver(std::shared_ptr<detail::NewLinkChannelState> state) : state_(std::move(state)) {}
  void close();

  std::shared_ptr<detail::NewLinkChannelState> state_;
};

std::pair<NewLinkSender, NewLinkReceiver> make_new_link_channel();

// Logs a failed hand-over into the new-link channel at error level as
// "<file>-<line>: <error text>".
void log_channel_closed(const QError& error, std::source_location where = std::source_location::current());

}  // namespace qurel::links
