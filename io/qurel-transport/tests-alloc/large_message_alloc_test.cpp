// Large messages through two universal transports over TCP loopback: they arrive whole, and
// what a message costs in heap allocations, sender and receiver together, does not grow with
// the number of batches it is cut into. A program of its own: it counts every operator new.
#include <qurel/test_support/allocation_counter.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace qurel;
using transport_test::TransportPair;
using transport_test::TransportPairOptions;

constexpr std::size_t kMiB = 1024 * 1024;

class LargeMessages : public ::testing::TestWithParam<bool> {
 protected:
  // Two transports whose batches are `mtu` bytes.
  std::unique_ptr<TransportPair> pair(std::uint16_t mtu) {
    TransportPairOptions options;
    options.config.caller_writes = GetParam();
    options.config.batch_size = mtu;
    options.a_link.batch = {.mtu = mtu, .is_streamed = true, .is_compression = false};
    options.b_link.batch = options.a_link.batch;
    return TransportPair::over_tcp(std::move(options));
  }

  // Sends `msg` through `p` and waits for it to arrive: the allocations the process made
  // meanwhile. The message arrived whole.
  static std::size_t send_one(TransportPair& p, message::NetworkMessage& msg) {
    const std::size_t arrived = p.b_handler->messages().size();
    const std::size_t before = qurel::test_support::allocation_count();
    const QResult<bool> queued = p.a->schedule(msg);
    EXPECT_TRUE(queued.has_value() && *queued) << (queued ? "dropped" : queued.error().message());
    EXPECT_TRUE(p.b_handler->wait_messages(arrived + 1));
    const std::size_t allocations = qurel::test_support::allocation_count() - before;
    const auto got = p.b_handler->messages();
    EXPECT_EQ(got.size(), arrived + 1);
    if (!got.empty()) {
      EXPECT_TRUE(got.back() == msg);
    }
    return allocations;
  }

  // The fewest allocations of a few sends, after one that makes what later ones reuse (the
  // queues' batches, receive buffers): a timer or a keep-alive of the pair's own may fall
  // into any one of them.
  static std::size_t fewest(TransportPair& p, message::NetworkMessage& msg) {
    (void)send_one(p, msg);
    std::size_t least = std::numeric_limits<std::size_t>::max();
    for (int i = 0; i < 3; ++i) least = std::min(least, send_one(p, msg));
    return least;
  }
};

TEST_P(LargeMessages, ArriveWholeAtACostThatDoesNotGrowWithTheirBatches) {
  // Blocking, so that a full queue waits rather than drops.
  const message::QoSType block(protocol::Priority::Data, protocol::CongestionControl::Block, false);
  auto msg = transport_test::push_with(transport_test::incompressible_bytes(kMiB, 7), protocol::Reliability::Reliable,
                                       block);
  // 17 batches of 64 KiB, or 129 of 8 KiB: a cost per batch would show as 112 more. A loaded
  // machine adds a few more wake-ups and short writes to either run (14 seen), so the margin is
  // well above that and well below a cost of even one allocation every two batches.
  constexpr std::size_t kMargin = 40;
  const std::size_t in_large = fewest(*pair(65535), msg);
  const std::size_t in_small = fewest(*pair(8192), msg);
  EXPECT_LE(in_small, in_large + kMargin) << "64 KiB batches: " << in_large << ", 8 KiB batches: " << in_small;
  EXPECT_LE(in_large, in_small + kMargin) << "64 KiB batches: " << in_large << ", 8 KiB batches: " << in_small;
  EXPECT_LE(std::max(in_large, in_small), 100U);
}

INSTANTIATE_TEST_SUITE_P(CallerWrites, LargeMessages, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CallerWrites" : "LoopWrites"; });

}  // namespace
