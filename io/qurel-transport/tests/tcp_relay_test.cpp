// The transport tests' TCP relay: a paused direction holds its bytes while the other flows, and
// gives them in order on resume; the end of a stream passes; counts and recorded bytes.
#include <qurel/transport_test/tcp_relay.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using qurel::transport_test::TcpRelay;
std::string relay_read(boost::asio::ip::tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  boost::asio::read(socket, boost::asio::buffer(out));
  return out;
}

std::vector<std::uint8_t> relay_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TcpRelayTest, HoldsAPausedDirectionAndGivesItInOrderOnResume) {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto relay = TcpRelay::create(qurel::links::SocketAddr::from(acceptor.local_endpoint()), {.record = 4}).value();
  tcp::socket client(io);
  client.connect(relay->address().tcp());
  tcp::socket server = acceptor.accept();

  boost::asio::write(client, boost::asio::buffer(std::string("abc")));
  EXPECT_EQ(relay_read(server, 3), "abc");

  relay->pause(TcpRelay::Direction::ToTarget);
  boost::asio::write(client, boost::asio::buffer(std::string("def")));
  // The other direction still flows.
  boost::asio::write(server, boost::asio::buffer(std::string("xyz")));
  EXPECT_EQ(relay_read(client, 3), "xyz");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.available(), 0U);
  EXPECT_EQ(relay->forwarded(TcpRelay::Direction::ToTarget), 3U);

  relay->resume(TcpRelay::Direction::ToTarget);
  EXPECT_EQ(relay_read(server, 3), "def");
  client.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  char byte = 0;
  boost::asio::read(server, boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);

  EXPECT_EQ(relay->connections(), 1U);
  EXPECT_EQ(relay->forwarded(TcpRelay::Direction::ToTarget), 6U);
  EXPECT_EQ(relay->first_bytes(TcpRelay::Direction::ToTarget), relay_bytes("abcd"));
  EXPECT_EQ(relay->first_bytes(TcpRelay::Direction::ToClient), relay_bytes("xyz"));
  EXPECT_TRUE(relay->first_bytes(TcpRelay::Direction::ToClient, 1).empty());
}

}  // namespace
