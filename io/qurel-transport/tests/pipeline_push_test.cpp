#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport_test/fake_pipeline_clock.hpp>
#include <qurel/transport_test/messages.hpp>

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/config/sections/transport_link.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/protocol/congestion_control.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using message::NetworkMessage;
using message::NetworkMessageRef;
using message::QoSType;
using message::TransportMessage;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;
using transport_test::push;

QoSType qos(Priority p, CongestionControl cc = CongestionControl::Drop, bool express = false) {
  return QoSType(p, cc, express);
}

// A pipeline over datagram batches (no prefix, no header: a batch's bytes are its payload)
// with the fake clock, and verbs to push, drain and read what went out.
class PipelineTest : public ::testing::Test {
 protected:
  void make(std::size_t queues = 1, std::uint16_t mtu = 1024) {
    conf_.batch = BatchConfig{.mtu = mtu, .is_streamed = false, .is_compression = false};
    priority_tx_.clear();
    for (std::size_t i = 0; i < queues; ++i) {
      priority_tx_.push_back(TransportPriorityTx::create(protocol::Bits::U32).value());
    }
    auto [producer, consumer] = TransmissionPipeline::make(conf_, priority_tx_, false, clock_);
    producer_.emplace(std::move(producer));
    consumer_.emplace(std::move(consumer));
  }

  PushResult send(const NetworkMessage& msg) { return producer_->push_network_message(NetworkMessageRef(msg)); }

  // Every batch the pipeline holds, decoded, with its priority.
  struct Out {
    std::vector<TransportMessage> messages;
    Priority priority;
    bool ephemeral;
  };
  std::vector<Out> drain() {
    std::vector<Out> out;
    for (auto& pulled : consumer_->drain(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
      RBatch r(conf_.batch, buffers::QSlice::copy_of(pulled.batch.bytes()));
      EXPECT_TRUE(r.initialize([] { return RxBuffer::unpooled(65535); }).has_value());
      Out o{{}, pulled.priority, pulled.batch.is_ephemeral()};
      while (!r.is_empty()) {
        auto m = r.decode();
        if (!m) {
          ADD_FAILURE() << "a batch holds bytes that do not decode";
          break;
        }
        o.messages.push_back(std::move(*m));
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  std::uint32_t next_sn(Reliability r, std::size_t queue = 0) { return priority_tx_[queue].channel(r).lock()->sn.now(); }

  TransmissionPipelineConf conf_;
  std::shared_ptr<transport_test::FakePipelineClock> clock_ = std::make_shared<transport_test::FakePipelineClock>();
  std::vector<TransportPriorityTx> priority_tx_;
  std::optional<TransmissionPipelineProducer> producer_;
  std::optional<TransmissionPipelineConsumer> consumer_;
};

const message::Frame& frame(const TransportMessage& m) { return std::get<message::Frame>(m.body); }
const message::Fragment& fragment(const TransportMessage& m) { return std::get<message::Fragment>(m.body); }

// Framing.
TEST_F(PipelineTest, MessageJoiningTheOpenFrameTakesNoSequenceNumber) {
  make();
  const NetworkMessage a = push(10), b = push(20);
  ASSERT_TRUE(send(a).value());
  ASSERT_TRUE(send(b).value());
  EXPECT_EQ(next_sn(Reliability::Reliable), 1u);
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].messages.size(), 1u);
  EXPECT_EQ(frame(out[0].messages[0]).sn, 0u);
  EXPECT_EQ(frame(out[0].messages[0]).payload, (std::vector<NetworkMessage>{a, b}));
}

TEST_F(PipelineTest, ReliabilityChangesOpenFramesWithEachChannelsNextNumber) {
  make();
  ASSERT_TRUE(send(push(10, Reliability::Reliable)).value());
  ASSERT_TRUE(send(push(10, Reliability::BestEffort)).value());
  ASSERT_TRUE(send(push(10, Reliability::Reliable)).value());
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].messages.size(), 3u);
  EXPECT_EQ(frame(out[0].messages[0]).header(), (message::FrameHeader{Reliability::Reliable, 0, Priority::Data}));
  EXPECT_EQ(frame(out[0].messages[1]).header(), (message::FrameHeader{Reliability::BestEffort, 0, Priority::Data}));
  EXPECT_EQ(frame(out[0].messages[2]).header(), (message::FrameHeader{Reliability::Reliable, 1, Priority::Data}));
}

TEST_F(PipelineTest, MessageThatDoesNotFitSendsTheBatchFirst) {
  make(1, 256);
  const NetworkMessage a = push(150), b = push(150);
  ASSERT_TRUE(send(a).value());
  ASSERT_TRUE(send(b).value());
  const auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(frame(out[0].messages[0]).payload, std::vector<NetworkMessage>{a});
  EXPECT_EQ(frame(out[0].messages[0]).sn, 0u);
  EXPECT_EQ(frame(out[1].messages[0]).payload, std::vector<NetworkMessage>{b});
  EXPECT_EQ(frame(out[1].messages[0]).sn, 1u);
}

TEST_F(PipelineTest, OneQueueFramesEveryPriorityAsData) {
  make(1);
  ASSERT_TRUE(send(push(10, Reliability::Reliable, qos(Priority::RealTime))).value());
  const auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(frame(out[0].messages[0]).ext_qos, Priority::Data);
}

TEST_F(PipelineTest, EightQueuesKeepPrioritiesApart) {
  make(8);
  ASSERT_TRUE(send(push(10, Reliability::Reliable, qos(Priority::Background))).value());
  ASSERT_TRUE(send(push(10, Reliability::Reliable, qos(Priority::RealTime))).value());
  const auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].priority, Priority::RealTime);
  EXPECT_EQ(frame(out[0].messages[0]).ext_qos, Priority::RealTime);
  EXPECT_EQ(out[1].priority, Priority::Background);
  EXPECT_EQ(next_sn(Reliability::Reliable, 1), 1u);
  EXPECT_EQ(next_sn(Reliability::Reliable, 7), 1u);
}

TEST_F(PipelineTest, ExpressOrUnbatchedMessagesLeaveInTheirOwnBatch) {
  struct Row {
    const char* name;
    bool batching;
    bool express;
    std::size_t batches;
  };
  for (const Row& row : {Row{"batched", true, false, 1}, Row{"express", true, true, 2},
                         Row{"batching off", false, false, 2}}) {
    SCOPED_TRACE(row.name);
    conf_.batching = row.batching;
    make();
    ASSERT_TRUE(send(push(10, Reliability::Reliable, qos(Priority::Data, CongestionControl::Drop, row.express))).value());
    ASSERT_TRUE(send(push(10)).value());
    EXPECT_EQ(drain().size(), row.batches);
  }
}

// Fragmentation.
TEST_F(PipelineTest, LargeMessageIsCutIntoNumberedFragments) {
  conf_.queue_size.fill(16);
  make(1, 256);
  const NetworkMessage big = transport_test::push_with(transport_test::incompressible_bytes(1000));
  ASSERT_TRUE(send(big).value());
  const auto out = drain();
  ASSERT_GE(out.size(), 4u);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].messages.size(), 1u);
    const auto& f = fragment(out[i].messages[0]);
    EXPECT_EQ(f.sn, i);
    EXPECT_EQ(f.ext_first, i == 0);
    EXPECT_EQ(f.more, i + 1 < out.size());
    EXPECT_FALSE(f.ext_drop);
    joined.insert(joined.end(), f.payload.bytes().begin(), f.payload.bytes().end());
  }
  std::vector<std::uint8_t> wire;
  buffers::VecWriter w(wire);
  ASSERT_TRUE(codec::write_network_message(w, NetworkMessageRef(big)).has_value());
  EXPECT_EQ(joined, wire);
}

TEST_F(PipelineTest, FragmentedMessageOutOfBatchesIsFollowedByADropFragment) {
  conf_.queue_size.fill(2);
  conf_.wait_before_drop = 0ns;
  make(1, 256);
  const NetworkMessage big = transport_test::push_with(transport_test::incompressible_bytes(1000));
  EXPECT_FALSE(send(big).value());
  const auto out = drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(fragment(out[0].messages[0]).ext_first);
  EXPECT_EQ(fragment(out[1].messages[0]).sn, 1u);
  const auto& drop = fragment(out[2].messages[0]);
  EXPECT_TRUE(drop.ext_drop);
  EXPECT_EQ(drop.sn, 2u);
  EXPECT_TRUE(drop.payload.empty());
  EXPECT_TRUE(out[2].ephemeral);
  EXPECT_TRUE(producer_->status().is_congested(0x01));
}

TEST_F(PipelineTest, MessageDroppedBeforeAnyFragmentGivesItsNumberBack) {
  conf_.queue_size.fill(1);
  conf_.wait_before_drop = 0ns;
  make(1, 256);
  ASSERT_TRUE(send(push(10)).value());  // the queue's one batch, held as current
  EXPECT_FALSE(send(transport_test::push(1000)).value());
  EXPECT_EQ(next_sn(Reliability::Reliable), 1u);
}

// A message no batch can hold is refused as the caller is told, and the empty batch it leaves
// behind is never handed to the writer.
TEST_F(PipelineTest, MessageThatFitsNoBatchLeavesNothingToSend) {
  struct Row {
    const char* name;
    std::uint16_t mtu;
    std::function<PushResult()> push;
    bool result;
    const char* logged;
  };
  const std::vector<Row> rows = {
      // Dropped as queued: it can never be sent, so its queue is not congested.
      {"NetworkMessageThatCannotBeFragmented", 3,  // a fragment header alone fills the batch
       [this] { return send(push(10)); }, true,
       "Qurel message dropped because it can not be fragmented"},
      {"TransportMessageLargerThanABatch", 1,
       [this] {
         return producer_->push_transport_message(0, TransportMessage{message::Close{0, false}}, 0ns);
       },
       false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make(1, row.mtu);
    log::CaptureSink sink;
    EXPECT_EQ(row.push().value(), row.result);
    if (row.logged != nullptr) {
      EXPECT_TRUE(sink.contains(row.logged));
    }
    EXPECT_EQ(next_sn(Reliability::Reliable), 0u);
    EXPECT_FALSE(producer_->status().is_congested(0x01));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(consumer_->stage_pull()));
    EXPECT_FALSE(consumer_->has_pending());
    // The same again, now reusing the batch left behind, and the link stopping.
    EXPECT_EQ(row.push().value(), row.result);
    EXPECT_TRUE(drain().empty());
  }
}

// Congestion.
TEST_F(PipelineTest, DroppableMessagesAreDroppedAtOnceUntilTheQueueGetsABatchBack) {
  conf_.queue_size.fill(1);
  conf_.wait_before_drop = 0ns;
  conf_.batching = false;
  make();
  ASSERT_TRUE(send(push(10)).value());
  EXPECT_FALSE(send(push(10)).value());
  EXPECT_TRUE(producer_->status().is_congested(0x01));
  EXPECT_FALSE(send(push(10)).value());
  auto held = consumer_->drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(held.size(), 1u);
  consumer_->refill(std::move(held[0].batch), held[0].priority);
  EXPECT_FALSE(producer_->status().is_congested(0x01));
  EXPECT_TRUE(send(push(10)).value());
}

TEST_F(PipelineTest, BlockingMessageWaitsUntilWaitBeforeCloseThenCongestsOnlyItsQueue) {
  conf_.queue_size.fill(1);
  conf_.wait_before_close = 40ms;
  conf_.batching = false;
  make(8);
  const NetworkMessage blocking = push(10, Reliability::Reliable, qos(Priority::Data, CongestionControl::Block));
  ASSERT_TRUE(send(blocking).value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(send(blocking).value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(producer_->status().congested(), 1u << 5);
  EXPECT_TRUE(send(push(10, Reliability::Reliable, qos(Priority::RealTime))).value());
  // Best effort is droppable even when it asks to block.
  const NetworkMessage be_block = push(10, Reliability::BestEffort, qos(Priority::Data, CongestionControl::Block));
  EXPECT_FALSE(send(be_block).value());
}

// A push waiting for a batch on a runtime worker, and a second push into the same queue that
// waits for the first, leave the worker's other tasks running (a router's other links).
TEST_F(PipelineTest, PushesWaitingOnAWorkerLeaveItsOtherTasksRunning) {
  conf_.queue_size.fill(1);
  conf_.wait_before_close = std::chrono::nanoseconds::max();
  conf_.batching = false;
  make();
  const NetworkMessage blocking = push(10, Reliability::Reliable, qos(Priority::Data, CongestionControl::Block));
  ASSERT_TRUE(send(blocking).value());  // the queue's one batch, held until pulled
  const runtime::LoopPlacement worker = runtime::place_loop(runtime::QRuntime::Rx);
  std::atomic<int> pushed{0};
  const auto pusher = [&]() -> asio::awaitable<void> {
    if (send(blocking).value_or(false)) ++pushed;
    co_return;
  };
  auto first = runtime::spawn(worker, pusher());
  ASSERT_TRUE(test_support::eventually([&] { return producer_->status().is_waiting(0x01); }));
  auto second = runtime::spawn(worker, pusher());
  std::atomic<bool> ran{false};
  auto other = runtime::spawn(worker, [](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(test_support::eventually([&] { return ran.load(); }));
  EXPECT_EQ(pushed.load(), 0);
  // The writer's part: each batch it gives back lets one waiting push through.
  EXPECT_TRUE(test_support::eventually([&] {
    StagePull pulled = consumer_->stage_pull();
    if (auto* batch = std::get_if<PulledBatch>(&pulled)) consumer_->refill(std::move(batch->batch), batch->priority);
    return pushed.load() == 2;
  }));
  EXPECT_TRUE(first.wait().has_value());
  EXPECT_TRUE(second.wait().has_value());
  EXPECT_TRUE(other.wait().has_value());
}

TEST(Deadline, DroppableFragmentsPushTheDeadlineOutByDoublingSteps) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  Deadline deadline(WaitTime{1ms, 50ms});
  ASSERT_EQ(deadline.compute(t0), Deadline::State::At);
  std::vector<std::chrono::milliseconds> seen = {std::chrono::duration_cast<std::chrono::milliseconds>(deadline.instant() - t0)};
  for (int i = 0; i < 6; ++i) {
    deadline.advance(t0 + 500ms);  // the instant moves from itself, not from now
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline.instant() - t0));
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{1ms, 3ms, 7ms, 15ms, 31ms, 51ms, 51ms}));
}

TEST(Deadline, BlockingDeadlineNeverMovesAndTheLargestWaitIsUnbounded) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  Deadline blocking(WaitTime{5ms, std::nullopt});
  blocking.advance(t0);
  EXPECT_EQ(blocking.instant(), t0 + 5ms);
  Deadline unbounded(WaitTime{std::chrono::nanoseconds::max(), std::nullopt});
  EXPECT_EQ(unbounded.compute(t0), Deadline::State::Unbounded);
  Deadline none(WaitTime{0ns, 50ms});
  EXPECT_EQ(none.compute(t0), Deadline::State::NoWait);
  EXPECT_EQ(to_string(WaitTime{1ms, 50ms}), "WaitTime { wait_time: 1000000ns, max_wait_time: Some(50000000ns) }");
}

// Closing.
TEST_F(PipelineTest, DisabledPipelineAcceptsPushesWhileBatchesRemainThenReportsTheConsumerGone) {
  conf_.queue_size.fill(2);
  conf_.batching = false;
  make();
  producer_->disable();
  EXPECT_TRUE(producer_->status().is_disabled());
  EXPECT_TRUE(send(push(10)).value());
  EXPECT_TRUE(send(push(10)).value());
  consumer_.reset();
  const PushResult closed = send(push(10));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(fmt::format("{}", closed.error()), "transport closed");
}

TEST_F(PipelineTest, InitAllocationMakesEveryBatchAtOnce) {
  conf_.queue_size.fill(3);
  conf_.allocation = config::QueueAllocMode::Init;
  make(8);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(producer_->stage(i).lock()->refill_side().allocated(), 3u);
  }
}

TEST(PipelineConf, FromQueueConfTurnsNegativeWaitsIntoNoLimit) {
  config::QueueConf queue;
  queue.congestion_control.drop.wait_before_drop = -1;
  queue.batching.time_limit = 3;
  queue.size.background = 7;
  const auto conf = TransmissionPipelineConf::from_queue_conf(queue, BatchConfig{.mtu = 1500});
  EXPECT_EQ(conf.wait_before_drop, std::chrono::nanoseconds::max());
  EXPECT_EQ(conf.max_wait_before_drop_fragments, 50ms);
  EXPECT_EQ(conf.wait_before_close, 5s);
  EXPECT_EQ(conf.batching_time_limit, 3ms);
  EXPECT_EQ(conf.queue_size[7], 7u);
  EXPECT_EQ(conf.allocation, config::QueueAllocMode::Lazy);
  EXPECT_EQ(conf.batch.mtu, 1500);
}

TEST(PipelineDeathTest, QueueSizeOutsideOneToSixteenStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t size : {std::size_t{0}, std::size_t{17}}) {
    TransmissionPipelineConf conf;
    conf.queue_size.fill(size);
    const std::vector<TransportPriorityTx> tx = {TransportPriorityTx::create(protocol::Bits::U32).value()};
    EXPECT_DEATH((void)TransmissionPipeline::make(conf, tx, false),
                 fmt::format("a pipeline queue holds 1 to 16 batches, not {}", size));
  }
}

}  // namespace
