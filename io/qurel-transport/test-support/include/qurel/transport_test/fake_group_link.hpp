// FakeGroupLink: a multicast link without a socket, for tests of the multicast transport. It
// records every datagram written, hands out datagrams a test queues (with their sender), and
// lets a test make writes or reads fail, or writes wait until released. Waits poll every few
// milliseconds on Asio timers, so they end when their operation is cancelled.
// Decoding helpers turn a recorded datagram back into its transport messages.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_multicast_trait.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::transport_test {

class FakeGroupLink final : public links::LinkMulticastTrait {
 public:
  // `src` and `group` are locator texts ("udp/..."); they must parse.
  FakeGroupLink(std::string_view src, std::string_view group, std::uint16_t mtu = 9216);

  std::uint16_t get_mtu() const override { return mtu_; }
  const protocol::Locator& get_src() const override { return src_; }
  const protocol::Locator& get_dst() const override { return group_; }
  const links::LinkAuthId& get_auth_id() const override { return auth_; }
  bool is_reliable() const override { return false; }

  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer) override;
  asio::awaitable<QResult<links::MulticastRead>> read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<QResult<void>> close() override;

  // Every write from now on fails with `error` (or succeeds again with nullopt).
  void fail_writes(std::optional<QError> error);
  // Writes wait (while `held`) before they are recorded.
  void hold_writes(bool held);
  // Every write takes at least `delay` (a slow link keeps its sender's queue full).
  void slow_writes(std::chrono::microseconds delay);
  // Lets `n` more held writes through, in arrival order at the next poll.
  void pass_held_writes(std::size_t n);
  // Writes waiting because writes are held.
  std::size_t held_write_count() const;
  // The next reads fail with `error` (or wait again with nullopt).
  void fail_reads(std::optional<QError> error);
  // A datagram the next read returns.
  void push_datagram(std::vector<std::uint8_t> bytes, protocol::Locator from);

  std::vector<std::vector<std::uint8_t>> written() const;
  // Waits until at least `n` datagrams were written; true when they were.
  bool wait_written(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t read_calls() const;
  int close_count() const;
  // Writes tried after close (they fail with "fake group link closed").
  std::size_t writes_after_close() const;

 private:
  const protocol::Locator src_;
  const protocol::Locator group_;
  const std::uint16_t mtu_;
  const links::LinkAuthId auth_ = links::LinkAuthId::udp();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::deque<std::pair<std::vector<std::uint8_t>, protocol::Locator>> incoming_;
  std::optional<QError> write_error_;
  std::optional<QError> read_error_;
  bool held_ = false;
  std::size_t passes_ = 0;
  std::chrono::microseconds delay_{0};
  std::size_t waiting_ = 0;
  bool closed_ = false;
  int close_count_ = 0;
  std::size_t read_calls_ = 0;
  std::size_t writes_after_close_ = 0;
};

// The transport messages of one datagram of a link that neither streams nor compresses;
// nothing when its bytes do not decode to the end.
std::optional<std::vector<message::TransportMessage>> decode_datagram(std::span<const std::uint8_t> bytes);
// The Joins among `datagrams`, in order.
std::vector<message::Join> joins_in(const std::vector<std::vector<std::uint8_t>>& datagrams);

}  // namespace qurel::transport_test
