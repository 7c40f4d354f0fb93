#include <qurel/link_test/memory_link.hpp>

#include <qurel/result/assert.hpp>
#include <qurel/sync/event.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace qurel::link_test {

// One direction: what the writing end put in and the reading end has not taken yet.
struct MemoryLink::Pipe {
  Pipe() {
    auto [n, w] = sync::event::make();
    notifier.emplace(std::move(n));
    waiter.emplace(std::move(w));
  }

  // Wakes the reader after a change.
  void changed() { (void)notifier->notify(); }

  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> chunks;
  // How much of the front chunk a streamed reader took already.
  std::size_t taken = 0;
  bool writer_closed = false;
  std::optional<sync::event::Notifier> notifier;
  std::optional<sync::event::Waiter> waiter;
};

namespace {

links::Locator memory_locator(const std::string& name) {
  auto locator = links::Locator::create("tcp", name, "");
  QUREL_ASSERT(locator.has_value(), "a memory link's name makes a locator");
  return std::move(*locator);
}

}  // namespace

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> MemoryLink::pair(MemoryLinkOptions options) {
  static std::atomic<int> next{1};
  const int id = next.fetch_add(1);
  const std::string a = fmt::format("127.0.0.1:{}", 2 * id), b = fmt::format("127.0.0.1:{}", 2 * id + 1);
  auto a_to_b = std::make_shared<Pipe>();
  auto b_to_a = std::make_shared<Pipe>();
  return {std::make_shared<MemoryLink>(options, a, b, b_to_a, a_to_b),
          std::make_shared<MemoryLink>(options, b, a, a_to_b, b_to_a)};
}

MemoryLink::MemoryLink(MemoryLinkOptions options, std::string name, std::string peer, std::shared_ptr<Pipe> in,
                       std::shared_ptr<Pipe> out)
    : options_(options),
      src_(memory_locator(name)),
      dst_(memory_locator(peer)),
      in_(std::move(in)),
      out_(std::move(out)) {}

MemoryLink::~MemoryLink() {
  {
    std::lock_guard lock(out_->mutex);
    out_->writer_closed = true;
  }
  out_->changed();
}

std::string MemoryLink::to_string() const { return fmt::format("{} => {}", src_.address(), dst_.address()); }

QResult<void> MemoryLink::put(std::span<const std::uint8_t> bytes) {
  ++writes_;
  if (fail_writes_.load() || closed_.load()) return std::unexpected(QERR("Write error on memory link {}", to_string()));
  if (bytes.empty() && options_.streamed) return {};
  {
    std::lock_guard lock(out_->mutex);
    out_->chunks.emplace_back(bytes.begin(), bytes.end());
  }
  out_->changed();
  return {};
}

asio::awaitable<QResult<std::size_t>> MemoryLink::write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  QResult<void> put_ok = put(buffer);
  if (!put_ok) co_return std::unexpected(put_ok.error());
  co_return buffer.size();
}

asio::awaitable<QResult<void>> MemoryLink::write_all(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return put(buffer);
}

asio::awaitable<QResult<std::size_t>> MemoryLink::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  ++reads_;
  for (;;) {
    {
      std::lock_guard lock(in_->mutex);
      if (!in_->chunks.empty()) {
        auto& front = in_->chunks.front();
        if (!options_.streamed) {
          const std::size_t n = std::min(front.size(), buffer.size());
          std::copy_n(front.begin(), n, buffer.begin());
          in_->chunks.pop_front();
          co_return n;
        }
        const std::size_t n = std::min(front.size() - in_->taken, buffer.size());
        std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(in_->taken), n, buffer.begin());
        in_->taken += n;
        if (in_->taken == front.size()) {
          in_->chunks.pop_front();
          in_->taken = 0;
        }
        co_return n;
      }
      if (in_->writer_closed) {
        if (options_.streamed) co_return std::size_t{0};
        co_return std::unexpected(QERR("Read error on memory link {}: closed", to_string()));
      }
    }
    (void)co_await in_->waiter->wait_async();
  }
}

asio::awaitable<QResult<void>> MemoryLink::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  while (!buffer.empty()) {
    QResult<std::size_t> n = co_await read(buffer, priority);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(QERR("Read error on memory link {}: End of file", to_string()));
    buffer = buffer.subspan(*n);
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> MemoryLink::close() {
  closed_ = true;
  {
    std::lock_guard lock(out_->mutex);
    out_->writer_closed = true;
  }
  out_->changed();
  co_return QResult<void>{};
}

}  // namespace qurel::link_test
