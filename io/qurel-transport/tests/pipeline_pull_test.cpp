#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport_test/fake_pipeline_clock.hpp>
#include <qurel/transport_test/messages.hpp>

#include <qurel/buffers/qslice.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/protocol/congestion_control.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using message::NetworkMessage;
using message::NetworkMessageRef;
using message::QoSType;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;
using transport_test::push;

constexpr BatchConfig kBatch{.mtu = 1024, .is_streamed = false, .is_compression = false};

NetworkMessage at(Priority p, std::size_t len = 10) {
  return push(len, Reliability::Reliable, QoSType(p, CongestionControl::Drop, false));
}

// Holds a queue's Current lock on another thread, as a producer in the middle of a push does,
// until destroyed.
class HeldCurrent {
 public:
  explicit HeldCurrent(Current& current) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([&current, &locked, release = release_.get_future()]() mutable {
      auto guard = current.slot().lock();
      locked.set_value();
      release.wait();
    });
    ready.wait();
  }
  ~HeldCurrent() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class PipelinePullTest : public ::testing::Test {
 public:
  void make(std::size_t queues, bool per_queue_events = false) {
    conf_.batch = kBatch;
    tx_.clear();
    for (std::size_t i = 0; i < queues; ++i) tx_.push_back(TransportPriorityTx::create(protocol::Bits::U32).value());
    auto [producer, consumer] = TransmissionPipeline::make(conf_, tx_, per_queue_events, clock_);
    producer_.emplace(std::move(producer));
    consumer_.emplace(std::move(consumer));
  }
  bool send(const NetworkMessage& msg) { return producer_->push_network_message(NetworkMessageRef(msg)).value(); }
  Current& current(std::size_t queue) { return producer_->stage(queue).lock()->current(); }

  // "nothing", "back off N", or "P: n messages" for a whole-consumer stage_pull.
  static std::string describe(const StagePull& pulled) {
    if (const auto* b = std::get_if<BackOff>(&pulled)) return fmt::format("back off {}", b->micros);
    if (const auto* p = std::get_if<PulledBatch>(&pulled)) {
      return fmt::format("{}: {} messages", p->priority, count_messages(p->batch));
    }
    return "nothing";
  }
  static std::size_t count_messages(const WBatch& batch) {
    RBatch r(kBatch, buffers::QSlice::copy_of(batch.bytes()));
    (void)r.initialize([] { return RxBuffer::unpooled(65535); });
    std::size_t n = 0;
    while (!r.is_empty()) {
      auto m = r.decode();
      if (!m) return 0;
      n += std::get<message::Frame>(m->body).payload.size();
    }
    return n;
  }
  std::string pull_now() { return describe(consumer_->stage_pull()); }
  // The same from another thread (a producer's thread holds a Current lock meanwhile).
  std::string pull_on_other_thread() {
    std::string out;
    std::thread([&] { out = pull_now(); }).join();
    return out;
  }

  // A message on queue 0, then a pull that finds a producer in the queue: the consumer now
  // backs off.
  void write_then_back_off() {
    send(at(Priority::Data));
    HeldCurrent held(current(0));
    EXPECT_EQ(pull_on_other_thread(), "back off 0");
  }
  // The same, then `later` another message.
  void back_off_then_write(std::chrono::microseconds later) {
    write_then_back_off();
    clock_->advance(later);
    send(at(Priority::Data));
  }

  TransmissionPipelineConf conf_;
  std::shared_ptr<transport_test::FakePipelineClock> clock_ = std::make_shared<transport_test::FakePipelineClock>();
  std::vector<TransportPriorityTx> tx_;
  std::optional<TransmissionPipelineProducer> producer_;
  std::optional<TransmissionPipelineConsumer> consumer_;
};

// The outcomes of one non-blocking pull, by the state of the queue (batching limit 1 ms).
TEST_F(PipelinePullTest, PullOutcomeByQueueState) {
  struct Row {
    const char* name;
    bool batching;
    std::function<void(PipelinePullTest&)> setup;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Empty", true, [](PipelinePullTest&) {}, "nothing"},
      {"FullBatch", false, [](PipelinePullTest& t) { t.send(at(Priority::Data)); }, "Control: 1 messages"},
      {"CurrentBatchNobodyWrites", true, [](PipelinePullTest& t) { t.send(at(Priority::Data)); },
       "Control: 1 messages"},
      {"ProducerHoldsCurrent", true, [](PipelinePullTest& t) { t.write_then_back_off(); },
       // Backing off now, and the batch has bytes the consumer has not seen.
       "back off 1000"},
      {"BackingOffWithNewBytes", true, [](PipelinePullTest& t) { t.back_off_then_write(300us); }, "back off 700"},
      {"BackingOffWithoutNewBytes", true,
       [](PipelinePullTest& t) {
         t.back_off_then_write(300us);
         EXPECT_EQ(t.pull_now(), "back off 700");
       },
       "Control: 2 messages"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    conf_.batching = row.batching;
    make(1);
    row.setup(*this);
    EXPECT_EQ(pull_now(), row.expected);
  }
}

TEST_F(PipelinePullTest, MostUrgentQueueFirst) {
  conf_.batching = false;
  make(8);
  ASSERT_TRUE(send(at(Priority::Background)));
  ASSERT_TRUE(send(at(Priority::RealTime)));
  ASSERT_TRUE(send(at(Priority::Control)));
  EXPECT_EQ(pull_now(), "Control: 1 messages");
  EXPECT_EQ(pull_now(), "RealTime: 1 messages");
  EXPECT_EQ(pull_now(), "Background: 1 messages");
  EXPECT_EQ(pull_now(), "nothing");
}

TEST_F(PipelinePullTest, BusyUrgentQueueHoldsBackLessUrgentOnes) {
  make(8);
  ASSERT_TRUE(send(at(Priority::RealTime)));
  conf_.batching = false;
  ASSERT_TRUE(send(at(Priority::Background, 20)));
  {
    HeldCurrent held(current(1));
    EXPECT_EQ(pull_on_other_thread(), "back off 0");
  }
  // RealTime is still being filled: Background's full batch waits for a later pull.
  EXPECT_EQ(pull_now(), "back off 1000");
  EXPECT_EQ(pull_now(), "RealTime: 1 messages");
  EXPECT_EQ(pull_now(), "Background: 1 messages");
}

TEST_F(PipelinePullTest, NothingPushedTouchesNoQueue) {
  make(8);
  std::vector<std::unique_ptr<HeldCurrent>> held;
  for (std::size_t i = 0; i < 8; ++i) held.push_back(std::make_unique<HeldCurrent>(current(i)));
  // A look at any queue would find its Current busy and answer "back off 0".
  EXPECT_EQ(pull_on_other_thread(), "nothing");
}

TEST_F(PipelinePullTest, GrowingBatchLeavesOnceTheBatchingLimitPassed) {
  make(1);
  write_then_back_off();  // the batch's first write at t0
  for (int i = 1; i <= 3; ++i) {
    clock_->advance(250us);
    ASSERT_TRUE(send(at(Priority::Data)));
    EXPECT_EQ(pull_now(), fmt::format("back off {}", 1000 - 250 * i));
  }
  clock_->advance(250us);
  ASSERT_TRUE(send(at(Priority::Data)));
  EXPECT_EQ(pull_now(), "Control: 5 messages");
}

TEST_F(PipelinePullTest, EphemeralBatchGoesAwayAndLeavesCongestionAlone) {
  conf_.queue_size.fill(1);
  conf_.wait_before_drop = 0ns;
  conf_.batching = false;
  make(1);
  ASSERT_TRUE(send(at(Priority::Data)));
  ASSERT_FALSE(send(at(Priority::Data)));
  ASSERT_TRUE(producer_->status().is_congested(0x01));
  consumer_->refill(WBatch::new_ephemeral(kBatch), Priority::Control);
  EXPECT_TRUE(producer_->status().is_congested(0x01));
  auto pulled = std::get<PulledBatch>(consumer_->stage_pull());
  consumer_->refill(std::move(pulled.batch), pulled.priority);
  EXPECT_FALSE(producer_->status().is_congested(0x01));
}

TEST_F(PipelinePullTest, DrainGivesFullBatchesBeforeCurrentOnesControlFirst) {
  conf_.queue_size.fill(4);
  make(8);
  for (Priority p : {Priority::Background, Priority::Control}) {
    ASSERT_TRUE(send(at(p, 600)));  // each fills most of a batch: the next one moves it out
    ASSERT_TRUE(send(at(p, 600)));
    ASSERT_TRUE(send(at(p, 10)));
  }
  producer_->disable();
  const auto drained = consumer_->drain(std::chrono::steady_clock::now() + 5s);
  std::vector<std::string> seen;
  for (const auto& d : drained) {
    RBatch r(kBatch, buffers::QSlice::copy_of(d.batch.bytes()));
    (void)r.initialize([] { return RxBuffer::unpooled(65535); });
    std::vector<std::size_t> sizes;
    const auto decoded = r.decode();
    if (!decoded) continue;
    for (const auto& m : std::get<message::Frame>(decoded->body).payload) {
      sizes.push_back(transport_test::push_payload(m).size());
    }
    seen.push_back(fmt::format("{} {}", d.priority, fmt::join(sizes, "+")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Control 600", "Control 600+10", "Background 600", "Background 600+10"}));
}

// A producer waiting for a free batch holds its queue's current batch for as long as its own
// wait lasts (without limit for a message that may not be dropped): the drain gives up on
// that batch at its deadline and still takes the full ones.
TEST_F(PipelinePullTest, DrainIsBoundedWhileAProducerHoldsTheCurrentBatch) {
  make(1);
  ASSERT_TRUE(send(at(Priority::Data, 600)));
  ASSERT_TRUE(send(at(Priority::Data, 600)));  // the first batch moves out
  {
    HeldCurrent held(current(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(consumer_->drain(start + 50ms).size(), 1u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
  }
  EXPECT_EQ(consumer_->drain(std::chrono::steady_clock::now() + 5s).size(), 1u);
}

TEST_F(PipelinePullTest, SplitConsumersServeTheirOwnQueue) {
  conf_.batching = false;
  make(8, true);
  auto split = std::move(*consumer_).split();
  ASSERT_EQ(split.size(), 8u);
  ASSERT_TRUE(send(at(Priority::DataLow)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(split[0].try_pull()));
  auto pulled = split[6].try_pull();
  ASSERT_TRUE(std::holds_alternative<WBatch>(pulled));
  EXPECT_EQ(split[6].priority(), Priority::DataLow);
  split[6].refill(std::get<WBatch>(std::move(pulled)));
  EXPECT_TRUE(split[6].drain(std::chrono::steady_clock::now() + 5s).empty());
}

TEST(PipelineDeathTest, SplittingAConsumerWithASharedEventStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<TransportPriorityTx> tx = {TransportPriorityTx::create(protocol::Bits::U32).value()};
  auto split_shared = [&] {
    auto made = TransmissionPipeline::make(TransmissionPipelineConf{}, tx, false);
    (void)std::move(made.second).split();
  };
  EXPECT_DEATH(split_shared(), "only a pipeline made with per-queue events is split");
}

// The waiting pull, on a runtime.
class PipelineWaitTest : public PipelinePullTest {
 protected:
  std::optional<PulledBatch> pull() { return rt_.block_on(consumer_->pull()); }

  link_test::TestRuntime rt_{2};
};

TEST_F(PipelineWaitTest, PullWaitsForAPushAndEndsWhenDisabled) {
  conf_.batching = false;
  make(1);
  std::thread late([this] {
    std::this_thread::sleep_for(20ms);
    send(at(Priority::Data));
  });
  auto got = pull();
  late.join();
  ASSERT_TRUE(got.has_value());
  consumer_->refill(std::move(got->batch), got->priority);
  producer_->disable();
  EXPECT_EQ(pull(), std::nullopt);
}

TEST_F(PipelineWaitTest, PullEndsWhenEveryProducerIsGone) {
  make(1);
  std::thread gone([this] {
    std::this_thread::sleep_for(20ms);
    producer_.reset();
  });
  EXPECT_EQ(pull(), std::nullopt);
  gone.join();
}

TEST_F(PipelineWaitTest, BackingOffPullTakesTheBatchAfterTheLimit) {
  conf_.batching_time_limit = 20ms;
  make(1);
  back_off_then_write(0us);  // new bytes: the pull backs off, then takes the batch
  auto got = pull();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(count_messages(got->batch), 2u);
}

TEST_F(PipelineWaitTest, CancelledPullLosesNoBatch) {
  conf_.batching = false;
  make(1);
  // The pull is raced against a short timer and cancelled while it waits.
  const bool pulled = rt_.block_on([this]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 10ms);
    auto [order, failure, value, ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, consumer_->pull(), asio::deferred),
                                                          timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)failure;
    (void)ec;
    co_return order[0] == 0 && value.has_value();
  }());
  EXPECT_FALSE(pulled);
  ASSERT_TRUE(send(at(Priority::Data)));
  auto got = pull();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(count_messages(got->batch), 1u);
}

// Four producers, one consumer, a hundred thousand messages that may not be dropped: each
// arrives once, and each producer's messages arrive in order within their priority. Queues of
// four batches keep the producers blocking and waking all along.
TEST_F(PipelineWaitTest, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr std::uint32_t kPerProducer = 25'000;
  conf_.wait_before_close = std::chrono::nanoseconds::max();
  conf_.queue_size.fill(4);
  make(8);
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p, &refused] {
      const QoSType qos(static_cast<Priority>(p + 1), CongestionControl::Block, false);
      for (std::uint32_t i = 0; i < kPerProducer; ++i) {
        std::vector<std::uint8_t> payload(5);
        payload[0] = static_cast<std::uint8_t>(p);
        for (int b = 0; b < 4; ++b) payload[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
        const NetworkMessage m = transport_test::push_with(std::move(payload), Reliability::Reliable, qos);
        if (!producer_->push_network_message(NetworkMessageRef(m)).value_or(false)) ++refused;
      }
    });
  }
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint64_t received = 0, out_of_order = 0;
  rt_.block_on([&]() -> asio::awaitable<void> {
    while (received < std::uint64_t{kProducers} * kPerProducer) {
      auto got = co_await consumer_->pull();
      if (!got) co_return;
      RBatch r(kBatch, buffers::QSlice::copy_of(got->batch.bytes()));
      (void)r.initialize([] { return RxBuffer::unpooled(65535); });
      while (!r.is_empty()) {
        auto m = r.decode();
        if (!m) break;
        for (const auto& msg : std::get<message::Frame>(m->body).payload) {
          const auto bytes = transport_test::push_payload(msg);
          const int p = bytes[0];
          const std::uint32_t i = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (std::uint32_t{bytes[4]} << 24);
          out_of_order += i != next[p];
          next[p] = i + 1;
          ++received;
        }
      }
      consumer_->refill(std::move(got->batch), got->priority);
    }
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(received, std::uint64_t{kProducers} * kPerProducer);
  EXPECT_EQ(out_of_order, 0u);
}

}  // namespace
