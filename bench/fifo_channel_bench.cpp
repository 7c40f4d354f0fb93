// The session API's FIFO channel: producer threads deliver 100,000 small items per iteration
// through the channel's sending callback (capacity 256) to one reader on the benchmark thread.
// Rows: one and four producers; the reader either sleeping (a blocking receive, so producers
// must wake it) or busy (polling with a non-blocking receive). The anchor of each row is a
// bounded std::deque behind a std::mutex and two std::condition_variables of the same
// capacity, driven the same way. Items per second = items handed over.
#include <qurel/api/handlers/into_handler.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr std::size_t kCapacity = 256;

struct Item {
  std::uint64_t sequence;
  std::uint32_t track;
  std::uint32_t size;
};

enum class Reader { sleeping, busy };

// The anchor: the textbook bounded queue.
class DequeQueue {
 public:
  void push(Item item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < kCapacity; });
    items_.push_back(item);
    lock.unlock();
    not_empty_.notify_one();
  }
  Item pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    Item item = items_.front();
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }
  std::optional<Item> try_pop() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Item item = items_.front();
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Item> items_;
};

// Runs `producers` threads that call send(i) for their share of the items while the calling
// thread takes kItems with receive().
template <class Send, class Receive>
std::uint64_t hand_over(int producers, Send send, Receive receive) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = p; i < kItems; i += producers) send(Item{static_cast<std::uint64_t>(i), 1, 1200});
    });
  }
  std::uint64_t sum = 0;
  for (int i = 0; i < kItems; ++i) sum += receive().sequence;
  for (auto& t : threads) t.join();
  return sum;
}

void fifo(benchmark::State& state, int producers, Reader reader) {
  auto [callback, handler] = qurel::into_handler<Item>(qurel::FifoChannel{kCapacity});
  auto send = [&callback](Item item) { callback.call(item); };
  auto receive = [&handler, reader]() -> Item {
    if (reader == Reader::sleeping) return *handler.recv();
    for (;;) {
      if (auto item = handler.try_recv(); item && *item) return **item;
      std::this_thread::yield();
    }
  };
  std::uint64_t sum = 0;
  for (auto _ : state) sum += hand_over(producers, send, receive);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

void deque(benchmark::State& state, int producers, Reader reader) {
  DequeQueue queue;
  auto send = [&queue](Item item) { queue.push(item); };
  auto receive = [&queue, reader]() -> Item {
    if (reader == Reader::sleeping) return queue.pop();
    for (;;) {
      if (auto item = queue.try_pop()) return *item;
      std::this_thread::yield();
    }
  };
  std::uint64_t sum = 0;
  for (auto _ : state) sum += hand_over(producers, send, receive);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kItems);
}

const bool registered = [] {
  using namespace qurel::bench;
  for (int producers : {1, 4}) {
    for (auto reader : {Reader::sleeping, Reader::busy}) {
      const std::string shape =
          std::to_string(producers) + (producers == 1 ? " producer, reader " : " producers, reader ") +
          (reader == Reader::sleeping ? "sleeping" : "busy");
      const std::string ours = "fifo/" + shape;
      const std::string anchor = "deque+mutex+cv/" + shape;
      add(ours, [=](benchmark::State& state) { fifo(state, producers, reader); });
      add(anchor, [=](benchmark::State& state) { deque(state, producers, reader); });
      compare("FifoChannel / bounded deque, " + shape + ", 100k items, capacity 256", ours, anchor, Compare::Cost);
    }
  }
  return true;
}();

}  // namespace
