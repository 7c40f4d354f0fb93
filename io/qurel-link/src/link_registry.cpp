#include <qurel/links/link_errors.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/quic/quic_link_kind_row.hpp>
#include <qurel/links/quic_datagram/quic_datagram_link_kind_row.hpp>
#include <qurel/links/tcp/tcp_link_kind_row.hpp>
#include <qurel/links/tls/tls_link_kind_row.hpp>
#include <qurel/links/udp_reliability/link_unicast_quic_unsecure.hpp>
#include <qurel/links/unixsock_stream/unixsock_stream_link_kind_row.hpp>
#include <qurel/links/ws/ws_link_kind_row.hpp>

#include <array>
#include <utility>

namespace qurel::links {

namespace {

// The link-kind table. Its order is the order of the configurators and of the rows that share
// a protocol. No row exists for Serial, Unixpipe and Vscock: no protocol selects them.
// The stream kind's row comes before the datagram kind's: it takes the reliable "quic"
// locators, the datagram kind the others. The UDP row is the one whose manager carries
// reliable UDP (rel=1) over QUIC.
constexpr std::array<const LinkKindRow*, 7> kRows = {
    &kTcpLinkKindRow, &kQuicLinkKindRow, &kQuicDatagramLinkKindRow,     &kTlsLinkKindRow,
    &kReliableUdpLinkKindRow, &kWsLinkKindRow,   &kUnixsockStreamLinkKindRow,
};

QError not_available(LinkKind kind) {
  return QError::of(LinkKindNotAvailable{kind}, fmt::format("The {} links are not available yet", kind));
}

}  // namespace

const LinkKindTable& LinkKindTable::builtin() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& table = *new LinkKindTable(kRows);
  return table;
}

QResult<const LinkKindRow*> LinkKindTable::row_of(const protocol::Locator& locator) const {
  const std::string_view protocol = locator.protocol();
  for (const LinkKindRow* row : rows_) {
    if (row->protocol.empty() || row->protocol != protocol) {
      continue;
    }
    if (row->selects == nullptr || QTRY(row->selects(locator))) {
      return row;
    }
  }
  return std::unexpected(QERR("Unicast not supported for {} protocol", protocol));
}

const LinkKindRow* LinkKindTable::row_of(LinkKind kind) const {
  for (const LinkKindRow* row : rows_) {
    if (row->kind == kind) {
      return row;
    }
  }
  return nullptr;
}

QResult<bool> LinkKindTable::is_reliable(const protocol::Locator& locator) const {
  const LinkKindRow* row = QTRY(row_of(locator));
  if (row->is_reliable == nullptr) {
    return std::unexpected(not_available(row->kind));
  }
  return row->is_reliable(locator);
}

asio::awaitable<QResult<bool>> LinkKindTable::is_multicast(protocol::Locator locator) const {
  const QResult<const LinkKindRow*> row = row_of(locator);
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if ((*row)->is_multicast == nullptr) {
    co_return std::unexpected(not_available((*row)->kind));
  }
  co_return co_await (*row)->is_multicast(std::move(locator));
}

LinkConfigurations LinkKindTable::configurations(const config::TransportLinkConf& link) const {
  LinkConfigurations out;
  for (const LinkKindRow* row : rows_) {
    if (row->configure == nullptr) {
      continue;
    }
    QResult<std::string> config = row->configure(link);
    if (config) {
      out.configs.emplace(row->kind, std::move(*config));
    } else {
      out.errors.emplace(row->kind, std::move(config.error()));
    }
  }
  return out;
}

QResult<LinkManagerUnicast> LinkKindTable::make_unicast(NewLinkSender sender, const protocol::EndPoint& endpoint) const {
  const LinkKindRow* row = QTRY(row_of(endpoint.to_locator()));
  if (row->make_unicast == nullptr) {
    return std::unexpected(not_available(row->kind));
  }
  return row->make_unicast(std::move(sender));
}

QResult<LinkManagerMulticast> LinkKindTable::make_multicast(LinkKind kind) const {
  const LinkKindRow* row = row_of(kind);
  if (row == nullptr || row->make_multicast == nullptr) {
    return std::unexpected(QERR("Multicast not supported for link {}", kind));
  }
  return row->make_multicast();
}

QResult<LinkKind> link_kind_try_from(const protocol::Locator& locator) {
  const LinkKindRow* row = QTRY(LinkKindTable::builtin().row_of(locator));
  return row->kind;
}

QResult<LinkKind> link_kind_try_from(const protocol::EndPoint& endpoint) {
  return link_kind_try_from(endpoint.to_locator());
}

QResult<bool> LocatorInspector::is_reliable(const protocol::Locator& locator) {
  return LinkKindTable::builtin().is_reliable(locator);
}

asio::awaitable<QResult<bool>> LocatorInspector::is_multicast(protocol::Locator locator) {
  return LinkKindTable::builtin().is_multicast(std::move(locator));
}

LinkConfigurations LinkConfigurator::configurations(const config::TransportLinkConf& link) {
  return LinkKindTable::builtin().configurations(link);
}

QResult<LinkManagerUnicast> LinkManagerBuilderUnicast::make(NewLinkSender sender, const protocol::EndPoint& endpoint) {
  return LinkKindTable::builtin().make_unicast(std::move(sender), endpoint);
}

QResult<LinkManagerMulticast> LinkManagerBuilderMulticast::make(LinkKind kind) {
  return LinkKindTable::builtin().make_multicast(kind);
}

}  // namespace qurel::links
