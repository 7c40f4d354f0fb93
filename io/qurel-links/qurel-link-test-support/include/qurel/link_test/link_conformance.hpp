// The link-conformance suite: the behaviour every unicast link manager shares, run against
// each kind. A kind's test source includes this header (in exactly one source of its test
// program) and instantiates it with its rows:
//   INSTANTIATE_TEST_SUITE_P(Tcp, LinkConformance, ::testing::Values(LinkConformanceCase{...}),
//                            qurel::link_test::case_name);
#pragma once

#include <qurel/link_test/ready_transfers.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qurel::link_test {

struct LinkConformanceCase {
  std::string name;
  std::function<links::LinkManagerUnicast(links::NewLinkSender)> make_manager;
  // Where to listen, with port 0: "tcp/127.0.0.1:0".
  std::string listen_endpoint;
  // Whether the connecting end's source is the accepted end's destination. Kinds that name
  // an unnamed end on each side separately (Unix sockets) set false.
  bool ends_name_each_other = true;
  // Message links report the peer's close as a read error; stream links read 0.
  bool close_reads_as_error = false;
  // A transfer the socket can serve at once completes on the calling thread (ready_transfers.hpp).
  bool ready_transfers_inline = false;
  // The config part the connecting end adds to the listener's locator (a root to trust).
  std::string connect_config = {};
  // The listener hands the link over only once the connecting end wrote its first byte (a
  // QUIC peer learns of a stream from its first frame); connect() then exchanges one byte.
  bool accepted_after_first_byte = false;
};

inline void PrintTo(const LinkConformanceCase& c, std::ostream* out) { *out << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<LinkConformanceCase>& info) { return info.param.name; }

// Bytes of batch `n` of a given size: distinct per batch and position.
inline std::vector<std::uint8_t> batch_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

class LinkConformance : public ::testing::TestWithParam<LinkConformanceCase> {
 protected:
  LinkConformance() {
    auto [sender, receiver] = links::make_new_link_channel();
    manager_ = GetParam().make_manager(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~LinkConformance() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  links::Locator listen() {
    auto endpoint = protocol::EndPoint::from_str(GetParam().listen_endpoint).value();
    QResult<links::Locator> locator = rt_.block_on(manager_->new_listener(endpoint));
    EXPECT_TRUE(locator.has_value()) << locator.error();
    return *locator;
  }
  // The endpoint a connecting end dials to reach `locator`.
  static protocol::EndPoint dialled(const links::Locator& locator) {
    if (GetParam().connect_config.empty()) return locator.to_endpoint();
    return protocol::EndPoint::from_str(std::string(locator.as_str()) + "#" + GetParam().connect_config).value();
  }
  // Connects to `locator` and takes the accepted end from the channel.
  std::pair<links::LinkUnicast, links::LinkUnicast> connect(const links::Locator& locator) {
    QResult<links::LinkUnicast> link = rt_.block_on(manager_->new_link(dialled(locator)));
    EXPECT_TRUE(link.has_value()) << link.error();
    std::uint8_t first = 42;
    if (GetParam().accepted_after_first_byte) {
      EXPECT_TRUE(rt_.block_on((*link)->write_all({&first, 1}, 0)).has_value());
    }
    std::optional<links::LinkUnicast> accepted = rt_.block_on(receiver_->recv());
    EXPECT_TRUE(accepted.has_value());
    if (GetParam().accepted_after_first_byte) {
      first = 0;
      EXPECT_TRUE(rt_.block_on((*accepted)->read_exact({&first, 1}, 0)).has_value());
      EXPECT_EQ(first, 42);
    }
    return {*link, *accepted};
  }

  // Writes batches of `sizes` on `from` and reads them back on `to`; "" when all arrived.
  static asio::awaitable<std::string> send_batches(links::LinkUnicast from, std::vector<std::size_t> sizes,
                                                   std::uint8_t seed) {
    for (std::size_t size : sizes) {
      auto bytes = batch_bytes(size, seed++);
      QResult<void> written = co_await from->write_all(bytes, 0);
      if (!written) co_return written.error().message();
    }
    co_return std::string();
  }
  static asio::awaitable<std::string> receive_batches(links::LinkUnicast to, std::vector<std::size_t> sizes,
                                                      std::uint8_t seed) {
    for (std::size_t size : sizes) {
      std::vector<std::uint8_t> got(size);
      QResult<void> read = co_await to->read_exact(got, 0);
      if (!read) co_return read.error().message();
      if (got != batch_bytes(size, seed++)) co_return "batch corrupted";
    }
    co_return std::string();
  }

  TestRuntime rt_{4};
  links::LinkManagerUnicast manager_;
  std::optional<links::NewLinkReceiver> receiver_;
};

TEST_P(LinkConformance, ListenerReportsBoundPortAndIsListed) {
  const links::Locator locator = listen();
  EXPECT_FALSE(locator.address().ends_with(":0")) << locator.as_str();
  const auto listeners = rt_.block_on(manager_->get_listeners());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].to_locator(), locator);
}

TEST_P(LinkConformance, ReadyTransfersCompleteOnTheCallingThread) {
  if (!GetParam().ready_transfers_inline) GTEST_SKIP() << "this kind completes its transfers on its own executor";
  auto [link, accepted] = connect(listen());
  expect_ready_transfers_complete_inline(link.primary(), accepted.primary(), rt_);
}

TEST_P(LinkConformance, LinksExchangeBatchesBothWaysAtOnce) {
  auto [link, accepted] = connect(listen());
  if (GetParam().ends_name_each_other) {
    EXPECT_EQ(link->get_src(), accepted->get_dst());
  }
  EXPECT_EQ(link->get_dst(), accepted->get_src());
  const std::vector<std::size_t> sizes = {1, 1500, link->get_mtu()};
  using namespace asio::experimental::awaitable_operators;
  auto [a, b, c, d] = rt_.block_on([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string, std::string>> {
    co_return co_await (send_batches(link, sizes, 1) && receive_batches(accepted, sizes, 1) &&
                        send_batches(accepted, sizes, 100) && receive_batches(link, sizes, 100));
  }());
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  EXPECT_EQ(c, "");
  EXPECT_EQ(d, "");
}

TEST_P(LinkConformance, CloseEndsThePeersStreamAfterEarlierBytes) {
  auto [link, accepted] = connect(listen());
  const auto bytes = batch_bytes(100, 7);
  ASSERT_TRUE(rt_.block_on(link->write_all(bytes, 0)).has_value());
  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  std::vector<std::uint8_t> got(100);
  ASSERT_TRUE(rt_.block_on(accepted->read_exact(got, 0)).has_value());
  EXPECT_EQ(got, bytes);
  const QResult<std::size_t> end = rt_.block_on(accepted->read(got, 0));
  if (GetParam().close_reads_as_error) {
    EXPECT_FALSE(end.has_value());
    return;
  }
  ASSERT_TRUE(end.has_value()) << end.error();
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(rt_.block_on(accepted->read_exact(got, 0)).has_value());
}

TEST_P(LinkConformance, DeletedListenerRefusesNewLinksAndKeepsOldOnes) {
  const links::Locator locator = listen();
  auto [link, accepted] = connect(locator);
  const auto listened = rt_.block_on(manager_->get_listeners());
  ASSERT_EQ(listened.size(), 1u);
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(listened[0])).has_value());
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  // Refused, or still not connected after a while: a datagram-based kind hears nothing back
  // from a closed port and gives up only at its idle timeout.
  using namespace asio::experimental::awaitable_operators;
  const bool connected = rt_.block_on([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    auto made = co_await (manager_->new_link(dialled(locator)) || timer.async_wait(asio::use_awaitable));
    co_return made.index() == 0 && std::get<0>(made).has_value();
  }());
  EXPECT_FALSE(connected);
  const std::vector<std::size_t> sizes = {10, 20};
  EXPECT_EQ(rt_.block_on(send_batches(accepted, sizes, 3)), "");
  EXPECT_EQ(rt_.block_on(receive_batches(link, sizes, 3)), "");
}

}  // namespace qurel::link_test
