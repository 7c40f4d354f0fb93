#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/quic_datagram/link_manager_unicast_quic_datagram.hpp>
#include <qurel/links/quic_datagram/link_unicast_quic_datagram.hpp>

#include "engine_fixture.hpp"

namespace qurel::links {
namespace {

using namespace std::chrono_literals;

class QuicDatagramTest : public quic::EngineFixture {
 protected:
  QuicDatagramTest() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastQuicDatagram>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~QuicDatagramTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  // A link from the manager to its own listener, and the listener's end.
  std::pair<LinkUnicast, LinkUnicast> connect() {
    const Locator locator =
        rt_.block_on(manager_->new_listener(EndPoint::from_str("quic/127.0.0.1:0?rel=0#" + quic::server_keys(server_cert_)).value()))
            .value();
    const LinkUnicast link = dial(std::string(locator.address())).value();
    std::optional<LinkUnicast> accepted = rt_.block_on(receiver_->recv());
    EXPECT_TRUE(accepted.has_value());
    return {link, *accepted};
  }
  QResult<LinkUnicast> dial(const std::string& address) {
    return rt_.block_on(manager_->new_link(EndPoint::from_str("quic/" + address + "?rel=0#" + trust()).value()));
  }
  std::string send(const LinkUnicast& link, std::size_t size, std::uint8_t priority, std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(size, fill);
    const QResult<void> sent = rt_.block_on(link->write_all(bytes, priority));
    return sent ? "" : sent.error().message();
  }
  // One read of at most `capacity` bytes: the bytes, or the error's text.
  std::variant<std::vector<std::uint8_t>, std::string> receive(const LinkUnicast& link, std::size_t capacity) {
    std::vector<std::uint8_t> buffer(capacity);
    const QResult<std::size_t> got = rt_.block_on(link->read(buffer, 0));
    if (!got) return got.error().message();
    buffer.resize(*got);
    return buffer;
  }

  LinkManagerUnicast manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(QuicDatagramTest, EachWriteIsOneDatagramWhateverThePriority) {
  auto [link, peer] = connect();
  for (const LinkUnicast* end : {&link, &peer}) {
    EXPECT_FALSE((*end)->is_reliable());
    EXPECT_FALSE((*end)->is_streamed());
    EXPECT_FALSE((*end)->supports_priorities());
    EXPECT_EQ((*end)->get_src().metadata().get("rel"), "0");
    // What the peer takes: less than the default, more than nothing.
    EXPECT_GT((*end)->get_mtu(), 1000);
    EXPECT_LT((*end)->get_mtu(), QUIC_DATAGRAM_DEFAULT_MTU);
  }
  EXPECT_EQ(link->get_dst().metadata().get("rel"), "0");
  EXPECT_EQ(peer->get_dst().as_str(), "quic/" + std::string(link->get_src().address()).replace(0, 7, "127.0.0.1"));
  for (const std::uint8_t priority : {std::uint8_t{3}, std::uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(priority));
    EXPECT_EQ(send(link, 700, priority, priority), "");
    EXPECT_EQ(receive(peer, 2000), (std::variant<std::vector<std::uint8_t>, std::string>(std::vector<std::uint8_t>(700, priority))));
    EXPECT_EQ(send(peer, 10, priority, 1), "");
    EXPECT_EQ(std::get<0>(receive(link, 2000)).size(), 10u);
  }
}

TEST_F(QuicDatagramTest, DatagramLongerThanTheBufferIsLostAndTheNextOneArrives) {
  auto [link, peer] = connect();
  EXPECT_EQ(send(link, 1300, 0, 1), "");
  EXPECT_EQ(send(link, 20, 0, 2), "");
  const auto too_long = receive(peer, 1024);
  ASSERT_EQ(too_long.index(), 1u);
  EXPECT_EQ(std::get<1>(too_long), "QUIC datagram of len 1300 cannot fit in RX buffer of len 1024");
  EXPECT_EQ(std::get<0>(receive(peer, 1024)), std::vector<std::uint8_t>(20, 2));
}

TEST_F(QuicDatagramTest, PeerTakingNoDatagramsGivesTheDefaultMtuAndFailingWrites) {
  quic::EngineSettings settings;
  settings.max_datagram_frame_size = 0;
  quic::QuicEndpoint server = this->server(default_role({"hq-29"}, settings));
  const LinkUnicast link = dial(to_string(server.local_addr())).value();
  EXPECT_EQ(link->get_mtu(), QUIC_DATAGRAM_DEFAULT_MTU);
  EXPECT_EQ(send(link, 10, 0, 1), "datagrams not supported by peer");
}

TEST_F(QuicDatagramTest, DatagramListenerOffersNoStreamProtocol) {
  auto [link, peer] = connect();
  const Locator locator = rt_.block_on(manager_->get_locators()).front();
  const std::string_view address = locator.address();
  const auto port = static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
  EXPECT_FALSE(EngineFixture::connect(quic::loopback("127.0.0.1", port), client_tls(trust()), {.alpn = {"qurel"}})
                   .has_value());
}

}  // namespace
}  // namespace qurel::links
