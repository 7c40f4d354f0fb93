#include <qurel/links/quic_common/quic_streams.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A connected pair with the stream limits the QUIC links set: one bidirectional and seven
// unidirectional streams the peer may open.
class StreamsTest : public EngineFixture {
 protected:
  struct Pair {
    QuicEndpoint server;
    QuicStreams client;
    QuicStreams accepted;
  };

  EngineSettings limits(EngineSettings settings = {}) {
    settings.max_bidi_streams = 1;
    settings.max_uni_streams = 7;
    return settings;
  }

  // The client writes `hello` on slot 0 so that the server sees its bidirectional stream.
  Pair pair(const std::vector<std::string>& alpn, EngineSettings client_settings = {}) {
    QuicEndpoint ep = server(default_role(alpn, limits()));
    QuicConn client = ok(connect(ep, client_tls(trust()), {.alpn = alpn, .settings = limits(client_settings)}));
    QuicStreams client_streams = ok(rt_.block_on(QuicStreams::open(client)));
    EXPECT_TRUE(write_all(client_streams, "hello", 255));
    QuicConn accepted = ok(accept(ep));
    QuicStreams server_streams = ok(rt_.block_on(QuicStreams::accept(accepted)));
    EXPECT_EQ(read_text(server_streams, 5, 255), "hello");
    return Pair{std::move(ep), std::move(client_streams), std::move(server_streams)};
  }

  bool write_all(QuicStreams& streams, const std::string& text, std::uint8_t priority) {
    return rt_.block_on(streams.write_all(bytes_of(text), priority)).has_value();
  }
  std::string read_text(QuicStreams& streams, std::size_t size, std::uint8_t priority) {
    std::string out(size, '\0');
    auto r = rt_.block_on(streams.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), size}, priority));
    return r ? out : "error: " + r.error().message();
  }
  std::string read_error(QuicStreams& streams, std::uint8_t priority) {
    std::uint8_t byte = 0;
    auto r = rt_.block_on(streams.read({&byte, 1}, priority));
    return r ? "read a byte" : r.error().message();
  }
};

TEST_F(StreamsTest, EverySlotCarriesBytesBothWaysWithMultistream) {
  Pair p = pair({"qurel-ms", "qurel"});
  EXPECT_TRUE(p.client.multistream());
  EXPECT_TRUE(p.accepted.multistream());
  for (std::uint8_t slot : {std::uint8_t{255}, std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{4}, std::uint8_t{7}}) {
    const std::string up = fmt::format("up on {}", slot);
    const std::string down = fmt::format("down on {}", slot);
    ASSERT_TRUE(write_all(p.client, up, slot));
    ASSERT_TRUE(write_all(p.accepted, down, slot));
    EXPECT_EQ(read_text(p.accepted, up.size(), slot), up);
    EXPECT_EQ(read_text(p.client, down.size(), slot), down);
  }
  // Each slot has a stream of its own; slot 0 and 255 share the bidirectional one.
  EXPECT_EQ(p.client.write_stream(0), p.client.write_stream(255));
  EXPECT_NE(p.client.write_stream(1), p.client.write_stream(2));
}

TEST_F(StreamsTest, WithoutMultistreamPriorityZeroIsTheBidirectionalStream) {
  for (const auto& alpn : {std::vector<std::string>{"qurel"}, std::vector<std::string>{"qurel-mr"},
                           std::vector<std::string>{"hq-29"}}) {
    Pair p = pair(alpn);
    EXPECT_FALSE(p.client.multistream());
    EXPECT_FALSE(p.accepted.multistream());
    ASSERT_TRUE(write_all(p.client, "zero", 0));
    EXPECT_EQ(read_text(p.accepted, 4, 255), "zero");
    EXPECT_EQ(p.client.write_stream(0), p.client.write_stream(255));
  }
}

TEST_F(StreamsTest, SlotsAboveZeroWithoutMultistreamAndOutOfRangePrioritiesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Pair p = pair({"qurel"});
  EXPECT_DEATH(p.client.write_stream(3), "multistream should have been started");
  EXPECT_DEATH(read_error(p.accepted, 7), "multistream should have been started");
  Pair ms = pair({"qurel-ms"});
  EXPECT_DEATH(ms.client.write_stream(8), "priority 8 selects no stream slot");
  EXPECT_DEATH(read_error(ms.client, 254), "priority 254 selects no stream slot");
}

TEST_F(StreamsTest, PeerStreamsLandInTheirSlotsWhateverTheirOrder) {
  Pair p = pair({"qurel-ms"});
  // A read on slot 3 waits until the peer first writes on its third stream.
  std::optional<std::string> early;
  auto reader = asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
    std::string text(7, '\0');
    auto r = co_await p.accepted.read_exact({reinterpret_cast<std::uint8_t*>(text.data()), 7}, 3);
    early = r ? text : "error: " + r.error().message();
  }, asio::use_future);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(early.has_value());
  for (std::uint8_t slot : {7, 2, 5, 3, 1}) ASSERT_TRUE(write_all(p.client, fmt::format("slot {}", slot) + "!", slot));
  reader.wait();
  EXPECT_EQ(early, "slot 3!");
  for (std::uint8_t slot : {1, 2, 5, 7}) EXPECT_EQ(read_text(p.accepted, 7, slot), fmt::format("slot {}!", slot));
}

TEST_F(StreamsTest, ASlotWhosePeerStreamNeverCameFailsForGood) {
  Pair p = pair({"qurel-ms"});
  ASSERT_TRUE(write_all(p.client, "six", 6));
  EXPECT_EQ(read_text(p.accepted, 3, 6), "six");
  static constexpr std::uint8_t kReason[] = {0};
  QuicConn(p.client.connection()).close(0, kReason);
  EXPECT_EQ(read_error(p.accepted, 5), "Connection closed");
  EXPECT_EQ(read_error(p.accepted, 5), "Connection closed");
  // A slot already delivered reports the connection's end instead.
  EXPECT_TRUE(read_error(p.accepted, 6).starts_with("connection lost: closed by the peer")) << read_error(p.accepted, 6);
}

TEST_F(StreamsTest, WritesTakeWhatTheSendWindowHoldsAndEmptyWritesTouchNothing) {
  EngineSettings small;
  small.send_window = 1000;
  Pair p = pair({"qurel-ms"}, small);
  const std::uint64_t frames = p.client.connection().counters().stream_frames_tx;
  EXPECT_TRUE(rt_.block_on(p.client.write_all({}, 2)).has_value());
  EXPECT_EQ(p.client.connection().counters().stream_frames_tx, frames);
  const std::string big(64 * 1024, 'x');
  const QResult<std::size_t> taken = rt_.block_on(p.client.write(bytes_of(big), 2));
  ASSERT_TRUE(taken.has_value());
  EXPECT_GE(*taken, 1u);
  EXPECT_LE(*taken, 1000u);
  EXPECT_EQ(read_text(p.accepted, *taken, 2), big.substr(0, *taken));
}

// The caller's thread writes without waiting: the buffers leave as one run of stream bytes,
// cut where the send window ends (here inside the second buffer, unless acknowledgements
// already freed room).
TEST_F(StreamsTest, ATryWriteTakesTheBuffersInOrderUpToTheSendWindow) {
  EngineSettings small;
  small.send_window = 1000;
  Pair p = pair({"qurel-ms"}, small);
  const std::string head = "head:";
  const std::string tail = "tail";
  const std::span<const std::uint8_t> two[] = {bytes_of(head), bytes_of(tail)};
  const QResult<std::size_t> small_taken = p.client.try_write_vectored(two, 3);
  ASSERT_TRUE(small_taken.has_value()) << small_taken.error();
  ASSERT_EQ(*small_taken, 9u);
  EXPECT_EQ(read_text(p.accepted, 9, 3), "head:tail");

  const std::string a(600, 'a');
  const std::string b(600, 'b');
  const std::span<const std::uint8_t> big[] = {bytes_of(a), bytes_of(b)};
  const QResult<std::size_t> taken = p.client.try_write_vectored(big, 3);
  ASSERT_TRUE(taken.has_value());
  EXPECT_GE(*taken, 600u);
  EXPECT_LE(*taken, 1000u);
  EXPECT_EQ(read_text(p.accepted, *taken, 3), (a + b).substr(0, *taken));
}

TEST_F(StreamsTest, AReadAfterThePeersFinReportsTheStreamClosed) {
  Pair p = pair({"qurel"});
  ASSERT_TRUE(write_all(p.client, "last", 0));
  QuicConn client = p.client.connection();
  ASSERT_TRUE(client.stream_finish(p.client.write_stream(0)).has_value());
  EXPECT_EQ(read_text(p.accepted, 4, 0), "last");
  EXPECT_EQ(read_error(p.accepted, 0), fmt::format("stream {} has been closed", p.accepted.write_stream(0)));
  EXPECT_EQ(read_error(p.accepted, 0), "stream 0 has been closed");
}

// The FIN can come alone, in a frame with no data, while a reader waits with its buffer lent:
// nothing is copied, and the read reports the end.
TEST_F(StreamsTest, AReaderWaitingWhenTheFinComesAloneReportsTheStreamClosed) {
  Pair p = pair({"qurel"});
  ASSERT_TRUE(write_all(p.client, "data", 0));
  EXPECT_EQ(read_text(p.accepted, 4, 0), "data");
  std::atomic<bool> reading = false;
  std::string outcome;
  auto reader = asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
    std::uint8_t byte = 0;
    reading = true;
    auto r = co_await p.accepted.read({&byte, 1}, 0);
    outcome = r ? "read a byte" : r.error().message();
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return reading.load(); }, 30s));
  QuicConn client = p.client.connection();
  ASSERT_TRUE(client.stream_finish(p.client.write_stream(0)).has_value());
  reader.wait();
  EXPECT_EQ(outcome, "stream 0 has been closed");
}

TEST_F(StreamsTest, AReaderThatDoesNotReadHoldsThePeerWithinItsWindow) {
  Pair p = pair({"qurel-ms"});
  std::string big(3'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> written = false;
  auto writer = asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
    auto r = co_await p.client.write_all(bytes_of(big), 4);
    written = r.has_value();
  }, asio::use_future);
  writer.wait();  // the send buffer takes it all; the window holds the rest back
  EXPECT_TRUE(written);
  // The client goes quiet once what it sent is acknowledged and the window holds the rest: had
  // the window not held, the client would still be sending the 3 MB.
  const auto received_now = [&] { return p.accepted.connection().counters().udp_rx_bytes; };
  EXPECT_TRUE(eventually([&] { return received_now() > 1'000'000u && p.client.connection().path_stats().bytes_in_flight == 0; }, 60s));
  const std::uint64_t received = received_now();
  EXPECT_LT(received, 1'250'000u + 200'000u);
  EXPECT_GT(received, 1'000'000u);
  EXPECT_EQ(read_text(p.accepted, big.size(), 4), big);
}

// A read cancelled while it waits keeps nothing: the bytes that come later go to the next read,
// none into the cancelled read's buffer (freed once it ends, so a late copy into it is caught).
TEST_F(StreamsTest, BytesAfterACancelledReadGoToTheNextRead) {
  Pair p = pair({"qurel-ms"});
  auto cancelled = asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto buffer = std::make_unique<std::uint8_t[]>(100'000);
    // Whether or not the read has begun to wait, the timer ends it.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    const auto outcome = co_await (p.accepted.read({buffer.get(), 100'000}, 0) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }, asio::use_future);
  EXPECT_TRUE(cancelled.get());
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 1000);
  EXPECT_TRUE(write_all(p.client, big, 0));
  std::string in(big.size(), '\0');
  auto read = asio::co_spawn(rt_.executor(), p.accepted.read_exact({reinterpret_cast<std::uint8_t*>(in.data()), in.size()}, 0),
                             asio::use_future);
  if (read.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "bytes were lost";
    // Ends the read before its buffer goes.
    static constexpr std::uint8_t kReason[] = {0};
    QuicConn conn = p.accepted.connection();
    conn.close(0, kReason);
  }
  EXPECT_TRUE(read.get().has_value());
  EXPECT_TRUE(in == big);
}

// Both sides write and read at once: the readers, the writers and the endpoints' readers all
// drive the same connections from their own threads.
TEST_F(StreamsTest, BothDirectionsAtOnceArriveIntact) {
  Pair p = pair({"qurel-ms"});
  std::string up(2'000'000, '\0');
  std::string down(2'000'000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>(i % 251);
    down[i] = static_cast<char>(i % 241);
  }
  auto run = [&](QuicStreams& streams, const std::string& out, std::size_t in_size, std::uint8_t slot) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), [&streams, &out, in_size, slot]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      std::string in(in_size, '\0');
      auto write = streams.write_all(bytes_of(out), slot);
      auto read = streams.read_exact({reinterpret_cast<std::uint8_t*>(in.data()), in.size()}, slot);
      auto [written, got] = co_await (std::move(write) && std::move(read));
      co_return written && got ? in : std::string("failed");
    }, asio::use_future);
  };
  auto client_side = run(p.client, up, down.size(), 1);
  auto server_side = run(p.accepted, down, up.size(), 1);
  EXPECT_TRUE(client_side.get() == down);
  EXPECT_TRUE(server_side.get() == up);
}

// Eight writers, one per slot, each on its own strand, against eight readers: packets made by
// one writer may be sent by another that holds the socket at the time, and none is lost,
// duplicated or reordered on the way.
TEST_F(StreamsTest, WritersOnEverySlotAtOnceArriveIntact) {
  Pair p = pair({"qurel-ms"});
  constexpr std::size_t kSize = 600'000;
  std::vector<std::string> payloads;
  for (std::uint8_t slot = 0; slot < 8; ++slot) {
    std::string text(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) text[i] = static_cast<char>(i * (slot + 3) + i / 1400);
    payloads.push_back(std::move(text));
  }
  std::vector<std::future<bool>> writers;
  std::vector<std::future<std::string>> readers;
  for (std::uint8_t slot = 0; slot < 8; ++slot) {
    readers.push_back(asio::co_spawn(asio::make_strand(rt_.executor()), [&p, slot]() -> asio::awaitable<std::string> {
      std::string in(kSize, '\0');
      auto got = co_await p.accepted.read_exact({reinterpret_cast<std::uint8_t*>(in.data()), in.size()}, slot);
      co_return got ? in : std::string("failed: ") + got.error().message();
    }, asio::use_future));
    writers.push_back(asio::co_spawn(asio::make_strand(rt_.executor()), [&p, &payloads, slot]() -> asio::awaitable<bool> {
      // Small pieces: many flushes from every writer, interleaved with the others'.
      const std::string& out = payloads[slot];
      for (std::size_t at = 0; at < out.size(); at += 7000) {
        const std::size_t n = std::min<std::size_t>(7000, out.size() - at);
        if (!(co_await p.client.write_all(bytes_of(out).subspan(at, n), slot))) co_return false;
      }
      co_return true;
    }, asio::use_future));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::uint8_t slot = 0; slot < 8; ++slot) {
    if (readers[slot].wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "slot " << int(slot) << " stalled";
      // Ends the readers and writers still waiting, before the streams they use go.
      static constexpr std::uint8_t kReason[] = {0};
      QuicConn conn = p.client.connection();
      conn.close(0, kReason);
      break;
    }
  }
  for (std::uint8_t slot = 0; slot < 8; ++slot) {
    EXPECT_TRUE(writers[slot].get()) << "slot " << int(slot);
    EXPECT_TRUE(readers[slot].get() == payloads[slot]) << "slot " << int(slot);
  }
}

}  // namespace
}  // namespace qurel::links::quic
