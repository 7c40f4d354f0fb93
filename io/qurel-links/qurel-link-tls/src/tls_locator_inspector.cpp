#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/tls/tls_locator_inspector.hpp>

namespace qurel::links {

QResult<bool> TlsLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> TlsLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

}  // namespace qurel::links
