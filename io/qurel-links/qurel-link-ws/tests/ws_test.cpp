#include <qurel/link_test/link_conformance.hpp>
#include <qurel/link_test/ready_transfers.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/ws/link_manager_unicast_ws.hpp>
#include <qurel/links/ws/link_unicast_ws.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <variant>
#include <thread>

namespace qurel::links {
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::ip::tcp;
using link_test::batch_bytes;
using link_test::LinkConformance;
using link_test::LinkConformanceCase;

LinkManagerUnicast make_ws(NewLinkSender sender) { return std::make_shared<LinkManagerUnicastWs>(std::move(sender)); }

INSTANTIATE_TEST_SUITE_P(Ws, LinkConformance,
                         ::testing::Values(LinkConformanceCase{.name = "ipv4",
                                                               .make_manager = make_ws,
                                                               .listen_endpoint = "ws/127.0.0.1:0",
                                                               .close_reads_as_error = true},
                                           LinkConformanceCase{.name = "ipv6",
                                                               .make_manager = make_ws,
                                                               .listen_endpoint = "ws/[::1]:0",
                                                               .close_reads_as_error = true}),
                         link_test::case_name);

EndPoint ep(std::string_view text) { return EndPoint::from_str(text).value(); }

std::uint16_t port_of(const Locator& locator) {
  const std::string_view address = locator.address();
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A peer written directly with Beast, driven synchronously from the test's thread.
struct RawClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  explicit RawClient(std::uint16_t port) {
    ws.next_layer().connect(loopback(port));
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/");
    ws.binary(true);
  }
  void send(std::span<const std::uint8_t> bytes) { ws.write(asio::buffer(bytes.data(), bytes.size())); }
  // The next message: its bytes, and whether it was Binary.
  std::pair<std::vector<std::uint8_t>, bool> receive() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    return {std::vector<std::uint8_t>(data, data + buffer.size()), ws.got_binary()};
  }
};

// Reads a plain TCP connection until it ends; true once it has.
// Futures need a default-constructible value.
asio::awaitable<std::optional<QResult<LinkUnicast>>> optional_of(asio::awaitable<QResult<LinkUnicast>> task) {
  co_return co_await std::move(task);
}

bool reads_until_closed(tcp::socket& socket) {
  std::array<char, 512> chunk{};
  boost::system::error_code ec;
  while (!ec) {
    socket.read_some(asio::buffer(chunk), ec);
  }
  return true;
}

class Ws : public ::testing::Test {
 protected:
  Ws() { use_manager(WS_HANDSHAKE_TIMEOUT); }
  ~Ws() override { drop_listeners(); }

  void use_manager(std::chrono::milliseconds handshake_timeout) {
    if (manager_) drop_listeners();
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastWs>(std::move(sender), handshake_timeout);
    receiver_.emplace(std::move(receiver));
  }
  void drop_listeners() {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      EXPECT_TRUE(rt_.block_on(manager_->del_listener(endpoint)).has_value()) << endpoint.as_str();
    }
  }
  Locator listen(std::string_view endpoint = "ws/127.0.0.1:0") {
    return rt_.block_on(manager_->new_listener(ep(endpoint))).value();
  }
  LinkUnicast accept() { return rt_.block_on(receiver_->recv()).value(); }
  // A link opened by the manager and its accepted end.
  std::pair<LinkUnicast, LinkUnicast> connect(const Locator& at) {
    LinkUnicast link = rt_.block_on(manager_->new_link(at.to_endpoint())).value();
    return {link, accept()};
  }
  // A raw Beast client and the link accepted for it.
  std::pair<std::unique_ptr<RawClient>, LinkUnicast> raw_client(const Locator& at) {
    auto raw = std::make_unique<RawClient>(port_of(at));
    return {std::move(raw), accept()};
  }
  // A raw Beast client and the server's link for it, made here rather than by the manager: the
  // manager's deadline would bound the opening handshake too, which may take any time on a
  // loaded machine, where only the closing one is meant to be short.
  std::pair<std::unique_ptr<RawClient>, LinkUnicast> raw_client_closing_within(std::chrono::milliseconds deadline) {
    auto acceptor = std::make_shared<tcp::acceptor>(rt_.executor(), loopback(0));
    // Futures need a default-constructible value.
    auto server = asio::co_spawn(rt_.executor(), [acceptor, deadline]() -> asio::awaitable<std::optional<LinkUnicast>> {
      tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
      const SocketAddr src = SocketAddr::from(socket.local_endpoint());
      const SocketAddr dst = SocketAddr::from(socket.remote_endpoint());
      WsStream ws{WsSocket(std::move(socket))};
      co_await ws.async_accept(asio::use_awaitable);
      co_return LinkUnicast::single(
          std::make_shared<LinkUnicastWs>(std::move(ws), boost::beast::role_type::server, src, dst, deadline));
    }, asio::use_future);
    auto raw = std::make_unique<RawClient>(acceptor->local_endpoint().port());
    return {std::move(raw), *server.get()};
  }
  // Starts a read of `buffer` on `link` without waiting for it.
  std::future<QResult<std::size_t>> start_read(const LinkUnicast& link, std::span<std::uint8_t> buffer) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), link->read(buffer, 0), asio::use_future);
  }
  std::string error_text(const QResult<std::size_t>& result) {
    return result ? fmt::format("read {}", *result) : result.error().message();
  }

  link_test::TestRuntime rt_{4};
  std::shared_ptr<LinkManagerUnicastWs> manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(Ws, LinksDescribeThemselvesFromBothEnds) {
  const Locator at = listen();
  EXPECT_EQ(at.as_str(), fmt::format("ws/127.0.0.1:{}", port_of(at)));
  auto [link, accepted] = connect(at);
  EXPECT_EQ(accepted->get_src(), at);
  EXPECT_EQ(link->get_dst(), at);
  EXPECT_EQ(link->get_src(), accepted->get_dst());
  for (const LinkUnicast& l : {link, accepted}) {
    auto& ws = dynamic_cast<LinkUnicastWs&>(l.primary());
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(ws.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(l->get_mtu(), 65535);
    EXPECT_TRUE(l->is_reliable());
    EXPECT_FALSE(l->is_streamed());
    EXPECT_FALSE(l->supports_priorities());
    EXPECT_EQ(l->get_auth_id(), LinkAuthId::ws());
    EXPECT_EQ(l->get_interface_names(), std::vector<std::string>{"lo"});
    EXPECT_EQ(l->to_string(), fmt::format("{} => {}", ws.src_address(), ws.dst_address()));
    EXPECT_EQ(l->get_src().as_str(), fmt::format("ws/{}", ws.src_address()));
  }
}

TEST_F(Ws, EachWriteIsOneBinaryMessage) {
  auto [raw, link] = raw_client(listen());
  const auto bytes = batch_bytes(1000, 3);
  EXPECT_EQ(rt_.block_on(link->write(bytes, 0)).value(), 1000u);
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes, 0)).has_value());
  ASSERT_TRUE(rt_.block_on(link->write({}, 0)).has_value());
  for (std::size_t size : {1000, 1000, 0}) {
    const auto [got, binary] = raw->receive();
    EXPECT_TRUE(binary);
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  }
}

// A batch of the link's MTU leaves as one frame (read here off the wire, under Beast): its
// header has FIN set and the whole length.
TEST_F(Ws, ABatchOfTheMtuLeavesAsOneFrame) {
  auto [raw, link] = raw_client(listen());
  const auto bytes = batch_bytes(link->get_mtu(), 5);
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes, 0)).has_value());
  std::array<std::uint8_t, 4> header{};
  asio::read(raw->ws.next_layer(), asio::buffer(header));
  EXPECT_EQ(header[0], 0x82) << "FIN and Binary";
  EXPECT_EQ(header[1], 126) << "a 16-bit length, unmasked";
  EXPECT_EQ((header[2] << 8) | header[3], link->get_mtu());
}

// A write the socket can take goes out within the writer's own turn, from both ends (the
// dialled one masks its frames), and arrives whole.
TEST_F(Ws, AWriteTheSocketCanTakeCompletesOnTheCallingThread) {
  auto [dialled, accepted] = connect(listen());
  const auto bytes = batch_bytes(3000, 3);
  for (auto [from, to] : {std::pair{dialled, accepted}, std::pair{accepted, dialled}}) {
    asio::io_context here(1);
    std::optional<QResult<void>> written;
    link_test::start_here(here, from->write_all(bytes, 0), written);
    ASSERT_TRUE(written.has_value()) << "a write the socket could take waited for another turn";
    ASSERT_TRUE(*written) << written->error();
    std::vector<std::uint8_t> got(bytes.size());
    ASSERT_TRUE(rt_.block_on(to->read_exact(got, 0)).has_value());
    EXPECT_EQ(got, bytes);
  }
}

// Writers send their frames from their own threads while Beast answers the peer's Pings from
// the link's reader; with the peer not reading at first, frames wait half sent for the socket.
// The peer must still get every message whole, each writer's in order, and every Pong.
TEST_F(Ws, FramesOfConcurrentWritersAndPongsNeverInterleave) {
  auto [raw, link] = raw_client(listen());
  int pongs = 0;
  raw->ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  constexpr int kWriters = 3;
  constexpr int kMessages = 100;  // far more than the socket buffers hold
  constexpr int kPings = 20;
  const std::size_t size = link->get_mtu();
  // batch_bytes starts with its seed: a message names its writer and its place (modulo 64).
  const auto message = [](std::size_t n, int writer, int seq) {
    return batch_bytes(n, static_cast<std::uint8_t>(writer * 64 + seq % 64));
  };
  // The link's reader, which answers the Pings (each reported as a failed read). The peer's
  // message after them comes once every Pong is out: the reader then writes a 1-byte marker,
  // which the peer reads after every Pong. It ends with the peer's Close.
  std::vector<std::uint8_t> sink(16);
  auto reader = asio::co_spawn(
      asio::make_strand(rt_.executor()),
      [](LinkUnicast l, std::span<std::uint8_t> into) -> asio::awaitable<std::string> {
        for (;;) {
          const QResult<std::size_t> got = co_await l->read(into, 0);
          if (got && *got > 0) {
            const std::array<std::uint8_t, 1> marker{0xee};
            if (!(co_await l->write_all(marker, 0)).has_value()) co_return "the marker was not written";
          } else if (!got && !got.error().message().starts_with("Received wrong message type (Ping)")) {
            co_return got.error().message();
          }
        }
      }(link, sink),
      asio::use_future);
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(asio::co_spawn(
        asio::make_strand(rt_.executor()),
        [](LinkUnicast l, int writer, std::size_t n) -> asio::awaitable<bool> {
          for (int seq = 0; seq < kMessages; ++seq) {
            const std::vector<std::uint8_t> bytes = batch_bytes(n, static_cast<std::uint8_t>(writer * 64 + seq % 64));
            if (!(co_await l->write_all(bytes, 0)).has_value()) co_return false;
          }
          co_return true;
        }(link, w, size),
        asio::use_future));
  }
  // The writers fill the socket and wait, a frame half sent, before the Pings come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kPings; ++i) raw->ws.ping({});
  raw->send(std::array<std::uint8_t, 1>{1});
  std::array<int, kWriters> next{};
  bool marker = false;
  for (int i = 0; i < kWriters * kMessages + 1; ++i) {
    auto [bytes, binary] = raw->receive();
    ASSERT_TRUE(binary);
    if (bytes.size() == 1 && !marker) {
      marker = true;
      EXPECT_EQ(pongs, kPings) << "Pongs after the marker";
      continue;
    }
    ASSERT_EQ(bytes.size(), size);
    const int writer = bytes[0] / 64;
    ASSERT_LT(writer, kWriters);
    ASSERT_EQ(bytes, message(size, writer, next[writer])) << "writer " << writer;
    ++next[writer];
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
  EXPECT_TRUE(marker);
  EXPECT_EQ(pongs, kPings);
  raw->ws.close(websocket::close_code::normal);
  EXPECT_EQ(reader.get(), fmt::format("Receiving from an already closed WS Link: {}", link->to_string()));
}

TEST_F(Ws, MessagesLargerThanTheBufferComeOutInPiecesAndEmptyOnesReadAsZero) {
  auto [raw, link] = raw_client(listen());
  const auto hundred = batch_bytes(100, 1);
  const auto five = batch_bytes(5, 9);
  raw->send(hundred);
  raw->send({});
  raw->send(five);
  raw->send({});
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> piece(40);
  for (std::size_t expected : {40, 40, 20}) {
    const std::size_t n = rt_.block_on(link->read(piece, 0)).value();
    ASSERT_EQ(n, expected);
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, hundred);
  // The empty message reads as 0 and read_exact reads on into the next message.
  std::vector<std::uint8_t> exact(5);
  ASSERT_TRUE(rt_.block_on(link->read_exact(exact, 0)).has_value());
  EXPECT_EQ(exact, five);
  EXPECT_EQ(rt_.block_on(link->read(piece, 0)).value(), 0u);
}

TEST_F(Ws, WhatIsNotBinaryFailsTheReadWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(RawClient&)> peer_does;
    const char* text;
    // The size of the message a following read gives, if any.
    std::optional<std::size_t> then_reads = std::nullopt;
  };
  const auto three = batch_bytes(3, 5);
  const Case cases[] = {
      {"text", [](RawClient& raw) { raw.ws.text(true); raw.ws.write(asio::buffer(std::string_view("hi"))); },
       "Received wrong message type (Text) from WebSocket link {}"},
      // Control frames are answered underneath; the read reports them when it ends, and the
      // message that ended it comes next.
      {"ping", [&](RawClient& raw) { raw.ws.ping({}); raw.send(three); },
       "Received wrong message type (Ping) from WebSocket link {}", 3},
      {"pong", [&](RawClient& raw) { raw.ws.pong({}); raw.ws.ping({}); raw.send(three); },
       "Received wrong message type (Pong) from WebSocket link {}", 3},
      // The close completes once the link's read has answered it.
      {"close", [](RawClient& raw) { raw.ws.close(websocket::close_code::normal); },
       "Receiving from an already closed WS Link: {}"},
      {"end of stream", [](RawClient& raw) { raw.ws.next_layer().shutdown(tcp::socket::shutdown_both); },
       "Error when receiving from WebSocket link {}: None"},
  };
  const Locator at = listen();
  for (const Case& c : cases) {
    auto [raw, link] = raw_client(at);
    std::vector<std::uint8_t> buffer(16);
    auto read = start_read(link, buffer);
    c.peer_does(*raw);
    EXPECT_EQ(error_text(read.get()), fmt::format(fmt::runtime(c.text), link->to_string())) << c.name;
    if (c.then_reads) {
      EXPECT_EQ(error_text(rt_.block_on(link->read(buffer, 0))), fmt::format("read {}", *c.then_reads)) << c.name;
      EXPECT_TRUE(std::equal(three.begin(), three.end(), buffer.begin())) << c.name;
    }
  }
}

TEST_F(Ws, ACloseAfterAPingIsReportedByTheNextRead) {
  auto [raw, link] = raw_client(listen());
  std::vector<std::uint8_t> buffer(16);
  auto read = start_read(link, buffer);
  raw->ws.ping({});
  raw->ws.close(websocket::close_code::normal);
  EXPECT_EQ(error_text(read.get()), fmt::format("Received wrong message type (Ping) from WebSocket link {}", link->to_string()));
  EXPECT_EQ(error_text(rt_.block_on(link->read(buffer, 0))),
            fmt::format("Receiving from an already closed WS Link: {}", link->to_string()));
}

// The header of a masked Binary frame announcing `length` bytes in the 64-bit length form.
std::vector<std::uint8_t> announcing(std::uint64_t length) {
  std::vector<std::uint8_t> frame{0x82, 0xFF};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), {0x11, 0x22, 0x33, 0x44});
  return frame;
}

// The close code of the Close frame a server sent first on `socket`.
std::optional<std::uint16_t> close_code_from(tcp::socket& socket) {
  std::array<std::uint8_t, 4> header{};
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec || header[0] != 0x88 || header[1] < 2) return std::nullopt;
  return static_cast<std::uint16_t>(header[2] << 8 | header[3]);
}

TEST_F(Ws, AProtocolViolationEndsTheReadAtOnceAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    const char* error;
    std::uint16_t close_code;
  };
  const char* const too_big = "The WebSocket message exceeded the locally configured limit";
  const Case cases[] = {
      {"2^63 bytes", announcing(std::uint64_t{1} << 63), too_big, 1009},
      {"2^63-1 bytes", announcing((std::uint64_t{1} << 63) - 1), too_big, 1009},
      {"2^40 bytes", announcing(std::uint64_t{1} << 40), too_big, 1009},
      {"2^32+5 bytes", announcing((std::uint64_t{1} << 32) + 5), too_big, 1009},
      {"unmasked frame", {0x82, 0x03, 1, 2, 3}, "The WebSocket frame was unmasked", 1002},
  };
  const Locator at = listen();
  for (const Case& c : cases) {
    auto [raw, link] = raw_client(at);
    std::vector<std::uint8_t> buffer(16);
    auto read = start_read(link, buffer);
    asio::write(raw->ws.next_layer(), asio::buffer(c.frame));
    // The peer keeps its end open: only the server may end this, and it must not wait for
    // the peer, nor until the closing deadline.
    if (read.wait_for(WS_HANDSHAKE_TIMEOUT) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read still waits on the peer";
      continue;
    }
    EXPECT_EQ(error_text(read.get()), fmt::format("Error when receiving from WebSocket link {}: {}", link->to_string(), c.error))
        << c.name;
    EXPECT_EQ(dynamic_cast<LinkUnicastWs&>(link.primary()).native_handle(), -1) << c.name << ": socket still open";
    EXPECT_EQ(close_code_from(raw->ws.next_layer()), c.close_code) << c.name;
  }
}

TEST_F(Ws, APeerThatHoldsTheConnectionAfterItsCloseLosesItAtTheClosingDeadline) {
  auto [raw, link] = raw_client_closing_within(std::chrono::milliseconds(50));
  std::vector<std::uint8_t> buffer(16);
  auto read = start_read(link, buffer);
  // A Close (1000) with a zero mask, and then nothing: the peer never ends its TCP stream.
  const std::uint8_t close[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
  asio::write(raw->ws.next_layer(), asio::buffer(close));
  ASSERT_EQ(read.wait_for(WS_HANDSHAKE_TIMEOUT), std::future_status::ready);
  EXPECT_EQ(error_text(read.get()), fmt::format("Receiving from an already closed WS Link: {}", link->to_string()));
  EXPECT_EQ(dynamic_cast<LinkUnicastWs&>(link.primary()).native_handle(), -1);
  EXPECT_EQ(close_code_from(raw->ws.next_layer()), 1000);
}

TEST_F(Ws, AWaitingReadCanBeCancelled) {
  auto [link, accepted] = connect(listen());
  std::vector<std::uint8_t> buffer(8);
  using namespace asio::experimental::awaitable_operators;
  // Nothing is ever sent: only the cancellation can end the read.
  const auto outcome = rt_.block_on([](LinkUnicast l, std::span<std::uint8_t> b) -> asio::awaitable<std::size_t> {
    co_return (co_await (l->read(b, 0) || sleep_for(std::chrono::milliseconds(1)))).index();
  }(link, buffer));
  EXPECT_EQ(outcome, 1u);
}

TEST_F(Ws, CloseEndsOnlyTheSendingSide) {
  auto [link, accepted] = connect(listen());
  const auto bytes = batch_bytes(10, 4);
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes, 0)).has_value());
  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  const QResult<std::size_t> late = rt_.block_on(link->write(bytes, 0));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            fmt::format("Write error on WebSocket link {}: Sending after closing is not allowed", link->to_string()));
  const QResult<void> again = rt_.block_on(link->close());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with(fmt::format("WebSocket link shutdown {}: ", link->to_string())))
      << again.error();

  std::vector<std::uint8_t> got(10);
  ASSERT_TRUE(rt_.block_on(accepted->read_exact(got, 0)).has_value());
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(error_text(rt_.block_on(accepted->read(got, 0))),
            fmt::format("Receiving from an already closed WS Link: {}", accepted->to_string()));
}

TEST_F(Ws, ReleasingALinkClosesItForThePeer) {
  std::optional<std::pair<LinkUnicast, LinkUnicast>> ends = connect(listen());
  const LinkUnicast accepted = ends->second;
  std::vector<std::uint8_t> buffer(8);
  auto read = start_read(accepted, buffer);
  ends.reset();  // the last handle of the opening end
  EXPECT_EQ(error_text(read.get()), fmt::format("Receiving from an already closed WS Link: {}", accepted->to_string()));
}

TEST_F(Ws, BadAndSilentClientsLoseOnlyTheirOwnConnection) {
  const Locator at = listen();
  asio::io_context io;
  tcp::socket garbage(io);
  garbage.connect(loopback(port_of(at)));
  asio::write(garbage, asio::buffer(std::string_view("hello\r\n\r\n")));
  tcp::socket silent(io);
  silent.connect(loopback(port_of(at)));
  // A valid client behind them gets its link at once.
  auto [link, accepted] = connect(at);
  EXPECT_EQ(accepted->get_dst(), link->get_src());
  EXPECT_TRUE(reads_until_closed(garbage));
  const auto listeners = rt_.block_on(manager_->get_listeners());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].to_locator(), at);
  // Deleting the listener stops the silent client's handshake too.
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(at.to_endpoint())).has_value());
  EXPECT_TRUE(reads_until_closed(silent));
}

TEST_F(Ws, ASilentClientIsDroppedAtTheHandshakeDeadline) {
  use_manager(std::chrono::milliseconds(50));
  const Locator at = listen();
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(loopback(port_of(at)));
  EXPECT_TRUE(reads_until_closed(silent));
  // The listener itself goes on.
  EXPECT_EQ(rt_.block_on(manager_->get_listeners()).size(), 1u);
}

TEST_F(Ws, WithoutAReceiverAcceptedLinksAreDroppedAndTheListenerGoesOn) {
  const Locator at = listen();
  receiver_.reset();
  for (int i = 0; i < 2; ++i) {
    const QResult<LinkUnicast> link = rt_.block_on(manager_->new_link(at.to_endpoint()));
    ASSERT_TRUE(link.has_value()) << link.error();
    std::vector<std::uint8_t> buffer(8);
    EXPECT_EQ(error_text(rt_.block_on((*link)->read(buffer, 0))),
              fmt::format("Receiving from an already closed WS Link: {}", (*link)->to_string()));
  }
  EXPECT_EQ(rt_.block_on(manager_->get_listeners()).size(), 1u);
}

TEST_F(Ws, ListenersAreDeletedUnderTheirBoundAddress) {
  const Locator at = listen();
  const QResult<void> by_request = rt_.block_on(manager_->del_listener(ep("ws/127.0.0.1:0")));
  ASSERT_FALSE(by_request.has_value());
  EXPECT_EQ(by_request.error().message(),
            "Can not delete the TCP (WebSocket) listener because it has not been found: 127.0.0.1:0");
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(at.to_endpoint())).has_value());
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  asio::io_context io;
  tcp::acceptor rebound(io);
  rebound.open(tcp::v4());
  boost::system::error_code ec;
  rebound.bind(loopback(port_of(at)), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(rt_.block_on(manager_->del_listener(at.to_endpoint())).has_value());
}

TEST_F(Ws, ListenerErrorsHaveTheirTexts) {
  const Locator at = listen();
  const QResult<Locator> taken = rt_.block_on(manager_->new_listener(at.to_endpoint()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(),
            fmt::format("Can not create a new TCP (WebSocket) listener on {}: Address already in use", at.address()));
  const QResult<Locator> no_port = rt_.block_on(manager_->new_listener(ep("ws/127.0.0.1")));
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().message(), "invalid socket address");
}

// The IPv4 addresses of the interfaces that are up, outside 127.0.0.0/8 and 224.0.0.0/4,
// read straight from the system.
std::vector<std::string> system_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const std::uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127 || (host >> 28) == 0xE) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(Ws, LocatorsExpandOnlyUnspecifiedAddresses) {
  const Locator own = listen("ws/127.0.0.1:0?rel=1");
  EXPECT_EQ(rt_.block_on(manager_->get_locators()), std::vector<Locator>{own});
  const Locator any = listen("ws/0.0.0.0:0#so_sndbuf=1");
  EXPECT_EQ(any.as_str(), fmt::format("ws/0.0.0.0:{}", port_of(any)));
  std::vector<std::string> expanded;
  for (const Locator& locator : rt_.block_on(manager_->get_locators())) {
    if (locator != own) expanded.emplace_back(locator.as_str());
  }
  std::vector<std::string> expected;
  for (const std::string& ip : system_ipv4_addresses()) {
    expected.push_back(fmt::format("ws/{}:{}", ip, port_of(any)));
  }
  std::sort(expanded.begin(), expanded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expanded, expected);
}

TEST(WsListenerLocators, KeepOnlyReachableAddressesOfTheBoundFamily) {
  const std::vector<asio::ip::address> local = [] {
    std::vector<asio::ip::address> out;
    for (const char* ip : {"127.0.0.1", "10.1.2.3", "224.0.0.251", "239.1.1.1", "192.168.7.9", "::1", "fe80::1%2",
                           "2001:db8::1", "ff02::1"}) {
      out.push_back(asio::ip::make_address(ip));
    }
    return out;
  }();
  struct Case {
    const char* endpoint;
    const char* bound;
    std::vector<std::string> locators;
  };
  const Case cases[] = {
      {"ws/0.0.0.0:0?rel=1#iface=lo", "0.0.0.0",
       {"ws/10.1.2.3:7447?rel=1", "ws/192.168.7.9:7447?rel=1"}},
      {"ws/[::]:0", "::", {"ws/[fe80::1]:7447", "ws/[2001:db8::1]:7447"}},
      {"ws/127.0.0.1:7447?rel=1#iface=lo", "127.0.0.1", {"ws/127.0.0.1:7447?rel=1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Locator& locator :
         ws_listener_locators(ep(c.endpoint), SocketAddr{asio::ip::make_address(c.bound), 7447}, local)) {
      got.emplace_back(locator.as_str());
    }
    EXPECT_EQ(got, c.locators) << c.endpoint;
  }
}

TEST(WsAddresses, UrlsNameTheResolvedAddress) {
  link_test::TestRuntime rt;
  const auto url = [&](std::string_view address) {
    QResult<WsUrl> got = rt.block_on(get_ws_url(address));
    return got ? got->text + " " + got->host : "error: " + got.error().message();
  };
  EXPECT_EQ(url("127.0.0.1:7447"), "ws://127.0.0.1:7447/ 127.0.0.1:7447");
  EXPECT_EQ(url("127.0.0.1:80"), "ws://127.0.0.1/ 127.0.0.1:80");
  EXPECT_EQ(url("[::1]:7447"), "ws://[::1]:7447/ [::1]:7447");
  EXPECT_EQ(url("[fe80::1%1]:7447"),
            "error: Couldn't resolve WebSocket locator address: [fe80::1%1]:7447: invalid IPv6 address");
  EXPECT_EQ(url("127.0.0.1"), "error: invalid socket address");
  const SocketAddr first = rt.block_on(get_socket_addrs("localhost:7447")).value().front();
  EXPECT_EQ(rt.block_on(get_ws_addr("localhost:7447")).value(), first);
  EXPECT_EQ(url("localhost:7447"), fmt::format("{}/ {}", fmt::format("ws://{}", first), first));
}

TEST_F(Ws, NewLinkNamesTheResolvedAddressAndReportsFailures) {
  // A plain TCP server on the first address "localhost" resolves to: it reads the opening
  // request and hangs up.
  const SocketAddr first = rt_.block_on(get_ws_addr("localhost:1")).value();
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(first.ip, 0));
  const std::uint16_t port = server.local_endpoint().port();
  auto opened = asio::co_spawn(asio::make_strand(rt_.executor()),
                               optional_of(manager_->new_link(ep(fmt::format("ws/localhost:{}", port)))), asio::use_future);
  tcp::socket peer = server.accept();
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(peer, buffer, request);
  peer.close();
  const SocketAddr at{first.ip, port};
  EXPECT_EQ(request[http::field::host], to_string(at));
  EXPECT_EQ(request.target(), "/");
  const QResult<LinkUnicast> failed = *opened.get();
  ASSERT_FALSE(failed.has_value());
  const std::string url = ws_url_of("", at).value().text;
  EXPECT_TRUE(failed.error().message().starts_with(fmt::format("Can not create a new WebSocket link bound to {}: ", url)))
      << failed.error();

  server.close();  // nothing listens on the port now
  const QResult<LinkUnicast> refused = rt_.block_on(manager_->new_link(ep(fmt::format("ws/{}", to_string(at)))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("Can not create a new WebSocket link bound to {}: Connection refused", url));
}

// The result of `task` once it ends, within 5 s; nothing when it failed or did not end (it is
// then aborted).
template <class T>
std::optional<T> joined(runtime::TaskHandle<T> task) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!task.is_finished()) {
    task.abort();
    return std::nullopt;
  }
  QResult<T> result = task.wait();
  if (!result) return std::nullopt;
  return std::move(*result);
}

// `task` run on a receive-pool worker, as joined() gives it.
template <class T>
std::optional<T> on_worker(asio::awaitable<T> task) {
  return joined(runtime::spawn(runtime::QRuntime::Rx, std::move(task)));
}

// Messages read by a task on a pool worker (where the link's strand then lives), and a close
// started from a caller's own io_context that runs only for the call: the closing handshake
// still runs, so the reader gets every message and then the end.
TEST_F(Ws, AReaderOnAPoolWorkerGetsEveryMessageAndTheCloseFromACallersOwnContext) {
  auto [link, accepted] = connect(listen());
  using Read = std::pair<std::vector<std::vector<std::uint8_t>>, std::string>;
  auto reading = [](LinkUnicast from) -> asio::awaitable<Read> {
    Read read;
    std::vector<std::uint8_t> buffer(64);
    for (;;) {
      const QResult<std::size_t> n = co_await from->read(buffer, 0);
      if (!n) {
        read.second = n.error().message();
        co_return read;
      }
      read.first.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  auto reader = reading(accepted);
  runtime::TaskHandle<Read> task = runtime::spawn(runtime::QRuntime::Rx, std::move(reader));
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    sent.push_back(batch_bytes(static_cast<std::size_t>(10 + seed), seed));
    ASSERT_TRUE(rt_.block_on(link->write_all(sent.back(), 0)).has_value());
  }
  asio::io_context own(1);
  std::optional<QResult<void>> closed;
  asio::co_spawn(own, [&]() -> asio::awaitable<void> { closed = co_await link->close(); }, asio::detached);
  own.run();
  ASSERT_TRUE(closed.has_value() && closed->has_value());

  const std::optional<Read> read = joined(std::move(task));
  ASSERT_TRUE(read.has_value()) << "the reader never saw the close";
  EXPECT_EQ(read->first, sent);
  EXPECT_EQ(read->second, fmt::format("Receiving from an already closed WS Link: {}", accepted->to_string()));
}

// Reads whose callers give up just as their messages arrive: the caller's thread cancels the
// read while the link's strand, on another thread, is ending it. A read ends with its message
// whole or, given up, with nothing; the cancellation must never outlive the read (under
// AddressSanitizer a late one is a use after free). A given-up read may have broken the
// connection, so the next round takes a new one.
TEST_F(Ws, ReadsGivenUpFromAnotherThreadAsTheirMessagesArriveEndCleanly) {
  const Locator at = listen();
  // The callers' own thread, stopped however the test ends.
  asio::io_context callers(1);
  auto busy = asio::make_work_guard(callers);
  std::jthread caller_thread([&callers] { callers.run(); });
  const std::unique_ptr<asio::io_context, void (*)(asio::io_context*)> stopping(&callers,
                                                                                [](asio::io_context* c) { c->stop(); });
  using Outcome = std::variant<QResult<std::size_t>, std::monostate>;
  auto read_or_give_up = [](LinkUnicast link, std::span<std::uint8_t> buffer,
                            std::chrono::microseconds patience) -> asio::awaitable<Outcome> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    co_return co_await (link->read(buffer, 0) || timer.async_wait(asio::use_awaitable));
  };
  std::minstd_rand random(23);
  std::optional<std::pair<LinkUnicast, LinkUnicast>> pair;
  std::array<std::size_t, 2> ends{};  // read, given up
  // The caller's patience follows the machine's pace, so that reads and give-ups both come
  // often, and so meet often.
  std::uint32_t most_patience_us = 300;
  for (int round = 0; round < 20000 && std::min(ends[0], ends[1]) < 200; ++round) {
    if (!pair) pair = connect(at);
    const auto& [dialled, accepted] = *pair;
    const auto message = batch_bytes(64, static_cast<std::uint8_t>(round));
    std::vector<std::uint8_t> buffer(128);
    const auto patience = std::chrono::microseconds(random() % most_patience_us);
    std::future<Outcome> reading = asio::co_spawn(callers, read_or_give_up(accepted, buffer, patience), asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    ASSERT_TRUE(rt_.block_on(dialled->write_all(message, 0)).has_value()) << "round " << round;
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << round;
    const Outcome outcome = reading.get();
    ++ends[outcome.index()];
    if (outcome.index() == 0) {
      const QResult<std::size_t>& got = std::get<0>(outcome);
      ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().message();
      ASSERT_EQ(*got, message.size()) << "round " << round;
      EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin())) << "round " << round;
      most_patience_us = std::max<std::uint32_t>(20, most_patience_us - 20);
    } else {
      pair.reset();
      most_patience_us += 20;
    }
  }
  // Both ends came often enough for their meeting to be tried.
  EXPECT_GE(ends[0], 200u);
  EXPECT_GE(ends[1], 200u);
}

// Whether the peer of `fd` has ended the connection (within 5 s).
bool ended_by_peer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A read on a pool worker takes queued bytes at once and waits for later ones on that worker:
// the io_context the connection was made on, which nobody runs here, serves neither. Closing
// the socket ends the connection for the peer although reads waited on it.
TEST(WsSocketReads, AreServedOnTheReadingWorkerAndEndWithTheSocket) {
  asio::io_context unrun;
  tcp::acceptor acceptor(unrun, loopback(0));
  WsSocket socket(unrun);
  socket.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  std::array<std::uint8_t, 16> buffer{};
  auto read_some = [&]() -> asio::awaitable<Outcome> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    co_return Outcome{ec, n};
  };

  asio::write(peer, asio::buffer(std::string_view("queued")));
  const std::optional<Outcome> queued = on_worker(read_some());
  ASSERT_TRUE(queued.has_value()) << "a read of queued bytes needed the connection's own io_context";
  EXPECT_FALSE(queued->first);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), queued->second), "queued");

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(peer, asio::buffer(std::string_view("late")));
  });
  const std::optional<Outcome> waited = on_worker(read_some());
  late.join();
  ASSERT_TRUE(waited.has_value()) << "a read that waited was never woken";
  EXPECT_FALSE(waited->first);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), waited->second), "late");

  socket.close();
  EXPECT_TRUE(ended_by_peer(peer.native_handle())) << "the wait's registration kept the connection open";
  const std::optional<Outcome> closed = on_worker(read_some());
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->first, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace qurel::links
