#include <qurel/transport_test/fake_group_link.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <variant>

namespace qurel::transport_test {

namespace {

constexpr std::chrono::milliseconds kFakeLinkPoll{2};

protocol::Locator locator_of(std::string_view text) { return protocol::Locator::from_str(text).value(); }

asio::awaitable<void> pause_a_little() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFakeLinkPoll);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

FakeGroupLink::FakeGroupLink(std::string_view src, std::string_view group, std::uint16_t mtu)
    : src_(locator_of(src)), group_(locator_of(group)), mtu_(mtu) {}

asio::awaitable<QResult<std::size_t>> FakeGroupLink::write(std::span<const std::uint8_t> buffer) {
  QResult<void> written = co_await write_all(buffer);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return buffer.size();
}

asio::awaitable<QResult<void>> FakeGroupLink::write_all(std::span<const std::uint8_t> buffer) {
  bool counted = false;
  // Counted as waiting until it ends, also when cancelled.
  struct Uncount {
    FakeGroupLink& link;
    bool& counted;
    ~Uncount() {
      if (!counted) return;
      std::lock_guard lock(link.mutex_);
      --link.waiting_;
    }
  } uncount{*this, counted};
  std::chrono::microseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        ++writes_after_close_;
        co_return std::unexpected(QError("fake group link closed"));
      }
      if (write_error_) co_return std::unexpected(*write_error_);
      const bool passes = !held_ || passes_ > 0;
      if (passes) {
        if (held_) --passes_;
        written_.emplace_back(buffer.begin(), buffer.end());
        changed_.notify_all();
        co_return QResult<void>{};
      }
      if (!counted) {
        counted = true;
        ++waiting_;
        changed_.notify_all();
      }
    }
    co_await pause_a_little();
  }
}

asio::awaitable<QResult<links::MulticastRead>> FakeGroupLink::read(std::span<std::uint8_t> buffer) {
  {
    std::lock_guard lock(mutex_);
    ++read_calls_;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (read_error_) co_return std::unexpected(*read_error_);
      if (closed_) co_return std::unexpected(QError("fake group link closed"));
      if (!incoming_.empty()) {
        auto [bytes, from] = std::move(incoming_.front());
        incoming_.pop_front();
        const std::size_t n = std::min(bytes.size(), buffer.size());
        std::memcpy(buffer.data(), bytes.data(), n);
        co_return links::MulticastRead{n, std::move(from)};
      }
    }
    co_await pause_a_little();
  }
}

asio::awaitable<QResult<void>> FakeGroupLink::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ++close_count_;
  changed_.notify_all();
  co_return QResult<void>{};
}

void FakeGroupLink::fail_writes(std::optional<QError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void FakeGroupLink::hold_writes(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void FakeGroupLink::slow_writes(std::chrono::microseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void FakeGroupLink::pass_held_writes(std::size_t n) {
  std::lock_guard lock(mutex_);
  passes_ += n;
}

std::size_t FakeGroupLink::held_write_count() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void FakeGroupLink::fail_reads(std::optional<QError> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void FakeGroupLink::push_datagram(std::vector<std::uint8_t> bytes, protocol::Locator from) {
  std::lock_guard lock(mutex_);
  incoming_.emplace_back(std::move(bytes), std::move(from));
}

std::vector<std::vector<std::uint8_t>> FakeGroupLink::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool FakeGroupLink::wait_written(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
}

std::size_t FakeGroupLink::read_calls() const {
  std::lock_guard lock(mutex_);
  return read_calls_;
}

std::size_t FakeGroupLink::writes_after_close() const {
  std::lock_guard lock(mutex_);
  return writes_after_close_;
}

int FakeGroupLink::close_count() const {
  std::lock_guard lock(mutex_);
  return close_count_;
}

std::optional<std::vector<message::TransportMessage>> decode_datagram(std::span<const std::uint8_t> bytes) {
  transport::RBatch batch(transport::BatchConfig{static_cast<std::uint16_t>(bytes.size()), false, false},
                          buffers::QSlice::copy_of(bytes));
  const transport::RxBufferFactory factory = [] { return transport::RxBuffer::unpooled(65535); };
  if (!batch.initialize(factory)) return std::nullopt;
  std::vector<message::TransportMessage> out;
  while (!batch.is_empty()) {
    auto msg = batch.decode();
    if (!msg) return std::nullopt;
    out.push_back(std::move(*msg));
  }
  return out;
}

std::vector<message::Join> joins_in(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<message::Join> out;
  for (const auto& datagram : datagrams) {
    auto messages = decode_datagram(datagram);
    if (!messages) continue;
    for (auto& msg : *messages) {
      if (auto* join = std::get_if<message::Join>(&msg.body)) out.push_back(std::move(*join));
    }
  }
  return out;
}

}  // namespace qurel::transport_test
