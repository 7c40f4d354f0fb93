#include <qurel/net/testing/fake_transport_unicast.hpp>

#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::net::testing {

namespace detail::fake_transport {

transport::TransportConfigUnicast config_of(const FakeTransportOptions& options) {
  return transport::TransportConfigUnicast{.qid = options.qid, .whatami = options.whatami, .bound = options.bound};
}

}  // namespace detail::fake_transport

FakeTransportUnicast::FakeTransportUnicast(FakeTransportOptions options)
    : options_(std::move(options)),
      config_(detail::fake_transport::config_of(options_)),
      status_(transport::TransportStatus::Synced) {}

std::shared_ptr<FakeTransportUnicast> FakeTransportUnicast::open(FakeTransportOptions options) {
  std::shared_ptr<FakeTransportUnicast> transport(new FakeTransportUnicast(std::move(options)));
  *transport->self_.lock() = transport;
  return transport;
}

void FakeTransportUnicast::close_now(std::uint8_t reason) {
  {
    auto recorded = close_reason_.lock();
    if (recorded->has_value()) return;
    *recorded = reason;
  }
  if (auto status = status_.try_lock()) **status = transport::TransportStatus::Closed;
  std::shared_ptr<transport::TransportPeerEventHandler> callback = *callback_.lock();
  // The caller may hold the last other reference: keep this object alive to the end.
  std::shared_ptr<FakeTransportUnicast> holder = std::move(*self_.lock());
  if (callback) callback->closed();
}

void FakeTransportUnicast::set_callback(std::shared_ptr<transport::TransportPeerEventHandler> callback) {
  *callback_.lock() = std::move(callback);
}

asio::awaitable<transport::TransportStatusGuard> FakeTransportUnicast::get_status() { co_return co_await status_.lock(); }

QResult<bool> FakeTransportUnicast::schedule(message::NetworkMessage& msg) {
  if (close_reason_.lock()->has_value()) return std::unexpected(QError::of(transport::TransportClosed{}));
  if (options_.deliver) return options_.deliver(msg);
  scheduled_.lock()->push_back(msg);
  return true;
}

asio::awaitable<QResult<void>> FakeTransportUnicast::close(std::uint8_t reason) {
  close_now(reason);
  co_return QResult<void>{};
}

void FakeTransportUnicast::add_debug_fields(transport::DebugFields& fields) const {
  fields.emplace_back("fake", "true");
}

}  // namespace qurel::net::testing
