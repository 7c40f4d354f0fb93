// Closing a universal transport right after its link tasks start: the peer must decode the
// Close, and close must return at once rather than wait for the lease. The peer's end is read
// raw (its transport's receive side never starts), so a Close is told apart from the end of
// the stream.
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <qurel/link_test/memory_link.hpp>
#include <qurel/link_test/priority_memory_link.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace qurel;
using namespace qurel::transport;
using namespace std::chrono_literals;
using transport_test::block_on_net;
using transport_test::TransportPair;
using transport_test::TransportPairOptions;

// Streams: a link with a stream per priority, where the Close goes on the Background stream.
enum class Kind : std::uint8_t { Memory, Streams, Tcp, TcpRelay };

struct CloseRow {
  Kind kind;
  bool caller_writes;
  std::chrono::milliseconds pause;
};

std::string row_name(const CloseRow& row) {
  constexpr const char* kKinds[] = {"Memory", "Streams", "Tcp", "TcpRelay"};
  return fmt::format("{}_{}_{}ms", kKinds[static_cast<std::size_t>(row.kind)],
                     row.caller_writes ? "CallerWrites" : "LoopWrites", row.pause.count());
}

void PrintTo(const CloseRow& row, std::ostream* os) { *os << row_name(row); }

std::unique_ptr<TransportPair> make_pair(Kind kind, TransportPairOptions options) {
  options.a_link.batch = {.mtu = 65535, .is_streamed = true, .is_compression = false};
  options.b_link.batch = options.a_link.batch;
  if (kind == Kind::Memory) {
    auto [a, b] = link_test::MemoryLink::pair({.streamed = true});
    return TransportPair::make(links::LinkUnicast::single(a), links::LinkUnicast::single(b), std::move(options));
  }
  if (kind == Kind::Streams) {
    auto [a, b] = link_test::PriorityMemoryLink::pair();
    return TransportPair::make(links::LinkUnicast::single(a), links::LinkUnicast::single(b), std::move(options));
  }
  options.relay = kind == Kind::TcpRelay;
  return TransportPair::over_tcp(std::move(options));
}

// What the peer decoded before the end of its stream: the first Close, if any.
struct PeerSaw {
  std::optional<message::Close> close;
  std::size_t batches = 0;
  std::string end;
};

asio::awaitable<PeerSaw> read_until_close(TransportLinkUnicastRx rx, std::uint8_t priority) {
  const RxBufferFactory fresh = [] { return RxBuffer::unpooled(65535); };
  PeerSaw saw;
  for (;;) {
    QResult<RBatch> batch = co_await rx.recv_batch(fresh, priority);
    if (!batch) {
      saw.end = batch.error().message();
      co_return saw;
    }
    ++saw.batches;
    while (!batch->is_empty()) {
      auto msg = batch->decode();
      if (!msg) break;
      if (const auto* close = std::get_if<message::Close>(&msg->body)) {
        saw.close = *close;
        co_return saw;
      }
    }
  }
}

asio::awaitable<std::optional<PeerSaw>> peer_reads(TransportLinkUnicastRx rx, std::uint8_t priority) {
  auto reading = read_until_close(std::move(rx), priority);
  co_return co_await task::within(std::move(reading), std::chrono::seconds(5));
}

class UniversalCloseTest : public ::testing::TestWithParam<CloseRow> {};

// Several pairs per row: a fault seen only after the first pair of a process shows up here.
TEST_P(UniversalCloseTest, ThePeerDecodesTheCloseAndCloseReturnsBeforeTheLease) {
  const CloseRow row = GetParam();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    TransportPairOptions options;
    options.config.caller_writes = row.caller_writes;
    options.start_b_rx = false;
    auto p = make_pair(row.kind, std::move(options));
    const auto lease = p->a_manager.config->unicast.lease;
    TransportLinkUnicastRx rx = p->b->links()->at(0).link->link().rx();
    const std::uint8_t stream =
        row.kind == Kind::Streams ? static_cast<std::uint8_t>(protocol::Priority::Background) : kNoPriority;

    if (row.pause > 0ms) std::this_thread::sleep_for(row.pause);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(block_on_net(p->a->close(message::close_reason::kUnresponsive)).has_value());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, lease / 5) << "close waited for the lease";
    EXPECT_EQ(p->a_handler->closed_count(), 1);

    const std::optional<PeerSaw> saw = block_on_net(peer_reads(std::move(rx), stream));
    ASSERT_TRUE(saw.has_value()) << "the peer's stream neither carried a Close nor ended";
    ASSERT_TRUE(saw->close.has_value()) << "no Close in " << saw->batches << " batches, then: " << saw->end;
    EXPECT_EQ(saw->close->reason, message::close_reason::kUnresponsive);
    EXPECT_FALSE(saw->close->session);
  }
}

std::vector<CloseRow> close_rows() {
  std::vector<CloseRow> rows;
  for (Kind kind : {Kind::Memory, Kind::Streams, Kind::Tcp, Kind::TcpRelay}) {
    for (bool caller : {true, false}) {
      for (auto pause : {0ms, 50ms}) rows.push_back({kind, caller, pause});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, UniversalCloseTest, ::testing::ValuesIn(close_rows()),
                         [](const auto& info) { return row_name(info.param); });

}  // namespace
