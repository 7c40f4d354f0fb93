// The transport's surface: every header the layers above may include (every header directly
// in include/qurel/transport/; CMake refuses a configuration where one is missing here). They
// stay free of the transport's machinery (the headers under qurel/transport/internal/: this
// program is compiled with a stand-in for each of them that fails the build) and of Asio's
// machinery, Beast, OpenSSL, ngtcp2 and LZ4.
#include <qurel/transport/shm_provider_lookup.hpp>
#include <qurel/transport/transport_auth_id.hpp>
#include <qurel/transport/transport_config_unicast.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport/transport_shm_config.hpp>
#include <qurel/transport/transport_unicast.hpp>
#include <qurel/transport/transport_unicast_trait.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the transport's public headers", asio_io_context | asio_udp | beast | openssl | ngtcp2 | lz4);

#include <gtest/gtest.h>

#include <memory>

namespace {

using qurel::QResult;
namespace transport = qurel::transport;
namespace protocol = qurel::protocol;

// A transport face written against the surface alone, as the layers above write their doubles.
class SurfaceOnlyTransport final : public transport::TransportUnicastTrait {
 public:
  explicit SurfaceOnlyTransport(protocol::QurelIdProto qid) : config_{.qid = qid}, auth_(qid) {}

  void set_callback(std::shared_ptr<transport::TransportPeerEventHandler> callback) override {
    callback_ = std::move(callback);
  }
  boost::asio::awaitable<transport::TransportStatusGuard> get_status() override { co_return co_await status_.lock(); }
  protocol::QurelIdProto get_qid() const override { return config_.qid; }
  protocol::WhatAmI get_whatami() const override { return config_.whatami; }
  std::shared_ptr<transport::TransportPeerEventHandler> get_callback() const override { return callback_; }
  std::vector<qurel::links::Link> get_links() const override { return {}; }
  transport::TransportAuthId get_auth_ids() const override { return auth_; }
  bool is_shm() const override { return false; }
  bool is_qos() const override { return false; }
  std::optional<protocol::RegionName> region_name() const override { return std::nullopt; }
  std::optional<protocol::Bound> get_bound() const override { return std::nullopt; }
  const transport::TransportConfigUnicast& get_config() const override { return config_; }
  QResult<bool> schedule(qurel::message::NetworkMessage&) override { return true; }
  boost::asio::awaitable<QResult<void>> close(std::uint8_t) override { co_return QResult<void>{}; }
  void add_debug_fields(transport::DebugFields& fields) const override { fields.emplace_back("double", "yes"); }

 private:
  transport::TransportConfigUnicast config_;
  transport::TransportAuthId auth_;
  std::shared_ptr<transport::TransportPeerEventHandler> callback_;
  transport::TransportStatusMutex status_{transport::TransportStatus::Init};
};

TEST(TransportPublicHeaders, DeadHandlesSayTheirTransportIsClosed) {
  transport::TransportUnicast dead;
  EXPECT_EQ(dead.to_string(), "Transport unicast closed");
  transport::TransportMulticast dead_group;
  EXPECT_EQ(dead_group.to_string(), "Transport multicast closed");
}

TEST(TransportPublicHeaders, ADoubleOfTheSurfaceServesAHandleUntilItIsReleased) {
  const protocol::QurelIdProto qid = protocol::QurelIdProto::from_str("a1").value();
  auto face = std::make_shared<SurfaceOnlyTransport>(qid);
  const transport::TransportUnicast handle(face);
  EXPECT_EQ(handle.get_qid().value(), qid);
  EXPECT_EQ(handle.get_auth_ids().value().qid(), qid);
  face.reset();
  EXPECT_EQ(handle.get_qid().error().message(), "Transport unicast closed");
  EXPECT_TRUE(handle.get_qid().error().is<transport::TransportClosed>());
}

}  // namespace
