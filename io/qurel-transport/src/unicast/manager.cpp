#include "unicast/manager.hpp"

#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include "unicast/transport_unicast_inner.hpp"

namespace qurel::transport {

namespace {
constexpr std::string_view kManagerLog = "qurel::transport::unicast::manager";
}  // namespace

asio::awaitable<std::optional<TransportUnicast>> TransportUnicastTable::get_transport_unicast(
    const protocol::QurelIdProto& qid) {
  auto table = co_await transports_.lock();
  const Map& transports = table->transports;
  if (transports.empty()) co_return std::nullopt;
  auto found = transports.find(qid);
  if (found == transports.end()) co_return std::nullopt;
  co_return TransportUnicast(found->second);
}

namespace {

std::vector<TransportUnicast> list_of(const TransportUnicastTable::Map& table) {
  std::vector<TransportUnicast> out;
  out.reserve(table.size());
  for (const auto& [qid, transport] : table) out.emplace_back(transport);
  return out;
}

}  // namespace

asio::awaitable<std::vector<TransportUnicast>> TransportUnicastTable::get_transports_unicast() {
  auto table = co_await transports_.lock();
  co_return list_of(table->transports);
}

std::vector<TransportUnicast> TransportUnicastTable::get_transports_unicast_blocking() {
  // A free table is listed at once: the blocking section (a pool hop, and on a pool worker a
  // stand-in thread) is paid only when the lock is held or awaited.
  if (auto table = transports_.try_lock()) return list_of((*table)->transports);
  return runtime::block_in_place(runtime::QRuntime::Net, get_transports_unicast());
}

asio::awaitable<QResult<void>> TransportUnicastTable::del_transport_unicast(const protocol::QurelIdProto& qid,
                                                                            const TransportUnicastTrait* transport) {
  std::shared_ptr<TransportUnicastTrait> removed;
  {
    auto table = co_await transports_.lock();
    Map& transports = table->transports;
    auto found = transports.find(qid);
    if (found == transports.end()) {
      QError error = QERR("Can not delete the transport of peer: {}", qid);
      QLOG(trace, kManagerLog, "{}", error);
      co_return std::unexpected(std::move(error));
    }
    // Another transport of the peer took the place meanwhile: it stays.
    if (transport != nullptr && found->second.get() != transport) co_return QResult<void>{};
    removed = std::move(found->second);
    transports.erase(found);
  }
  // The last owner may go here, outside the lock.
  removed.reset();
  co_return QResult<void>{};
}

asio::awaitable<TransportUnicastTable::Map> TransportUnicastTable::take_all(bool closing) {
  auto table = co_await transports_.lock();
  co_return table->take_all(closing);
}

QResult<void> TransportUnicastTable::notify_new_transport_unicast(
    TransportEventHandler& handler, const std::shared_ptr<TransportUnicastTrait>& transport) {
  const TransportPeer peer{transport->get_qid(),  transport->get_whatami(), transport->get_config().is_qos,
                           transport->get_links(), transport->is_shm(),     transport->region_name()};
  auto callback = handler.new_unicast(peer, TransportUnicast(transport));
  if (!callback) return std::unexpected(std::move(callback.error()));
  transport->set_callback(std::move(*callback));
  return {};
}

asio::awaitable<QResult<void>> TransportUnicastTable::notify_new_link_unicast(
    std::shared_ptr<TransportUnicastTrait> transport, links::Link link) {
  auto callback = transport->get_callback();
  if (!callback) co_return QResult<void>{};
  auto job = runtime::spawn_blocking(runtime::QRuntime::Net,
                                     [callback = std::move(callback), link = std::move(link)] { callback->new_link(link); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return QResult<void>{};
}

}  // namespace qurel::transport
