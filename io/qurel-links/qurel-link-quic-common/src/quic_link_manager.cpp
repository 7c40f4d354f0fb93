#include <qurel/links/quic_common/quic_link_manager.hpp>
#include <qurel/links/quic_common/quic_server.hpp>

namespace qurel::links::quic {

asio::awaitable<QResult<Locator>> QuicLinkManager::new_listener(EndPoint endpoint) {
  co_return co_await add_quic_listener(listeners_, sender_, std::move(endpoint), listening_.with_streams,
                                       /*secure=*/true, listening_.throttle, listening_.callback);
}

asio::awaitable<QResult<void>> QuicLinkManager::del_listener(EndPoint endpoint) {
  co_return co_await del_quic_listener(listeners_, endpoint);
}

asio::awaitable<std::vector<EndPoint>> QuicLinkManager::get_listeners() { co_return listeners_.get_endpoints(); }

asio::awaitable<std::vector<Locator>> QuicLinkManager::get_locators() { co_return listeners_.get_locators(); }

}  // namespace qurel::links::quic
