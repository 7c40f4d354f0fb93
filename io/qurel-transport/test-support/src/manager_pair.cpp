#include <qurel/transport_test/manager_pair.hpp>

#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/transport_test/tcp_relay.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <utility>

#include "manager.hpp"

namespace qurel::transport_test {

using transport::TransportUnicast;

const protocol::QurelIdProto& ManagerNode::qid() const { return transport::TransportManagerAccess::config(manager).qid; }

std::vector<TransportUnicast> ManagerNode::transports() const { return manager.get_transports_unicast_blocking(); }

std::optional<TransportUnicast> ManagerNode::wait_transport(const protocol::QurelIdProto& peer,
                                                            std::chrono::milliseconds timeout) const {
  std::optional<TransportUnicast> found;
  const bool came = eventually(
      [&] {
        found = block_on_net(manager.get_transport_unicast(peer));
        // A transport is in the table before the event handler gave it its callback.
        return found && found->get_callback().has_value() && *found->get_callback();
      },
      timeout);
  return came ? found : std::nullopt;
}

QResult<ManagerNode> make_manager_node(const config::Config& config,
                                       std::shared_ptr<transport::TransportEventHandler> handler) {
  return make_manager_node(config, std::move(handler), transport::BoundCallback{});
}

QResult<ManagerNode> make_manager_node(const config::Config& config,
                                       std::shared_ptr<transport::TransportEventHandler> handler,
                                       transport::BoundCallback bound) {
  std::shared_ptr<RecordingEventHandler> events;
  if (!handler) {
    events = std::make_shared<RecordingEventHandler>();
    handler = events;
  }
  const config::ExpandedConfig expanded = config.expanded();
  QResult<transport::TransportManagerBuilder> builder =
      block_on_net(transport::TransportManagerBuilder::from_config(expanded));
  if (!builder) return std::unexpected(builder.error());
  if (bound) *builder = std::move(*builder).bound_callback(std::move(bound));
  QResult<transport::TransportManager> built = std::move(*builder).build(std::move(handler));
  if (!built) return std::unexpected(built.error());
  return ManagerNode{*built, std::move(events)};
}

QResult<ManagerNode> make_manager_node(const config::Config& config) {
  auto events = std::make_shared<RecordingEventHandler>();
  QResult<ManagerNode> node = make_manager_node(config, events);
  if (node) node->events = std::move(events);
  return node;
}

QResult<ManagerNode> make_manager_node(std::string_view json5) {
  QResult<config::Config> config = config::Config::from_json5(json5);
  if (!config) return std::unexpected(config.error());
  return make_manager_node(*config);
}

std::shared_ptr<RecordingPeerHandler> recording_handler(const TransportUnicast& transport) {
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> callback = transport.get_callback();
  if (!callback) return nullptr;
  return std::dynamic_pointer_cast<RecordingPeerHandler>(*callback);
}

namespace {

struct PairPki {
  test_pki::TestCa ca = test_pki::TestCa::root();
  test_pki::IssuedCert server = ca.server();
  test_pki::IssuedCert client = ca.client("opener");
};

const PairPki& pair_pki() {
  static const PairPki pki;
  return pki;
}

config::SecretString pair_base64(std::string_view pem) { return config::SecretString(test_pki::base64(pem)); }

}  // namespace

void configure_test_tls(config::Config& config, Side side, bool mutual) {
  const PairPki& pki = pair_pki();
  config::TLSConf& tls = config.transport.link.tls;
  tls.root_ca_certificate_base64 = pair_base64(pki.ca.cert_pem());
  if (side == Side::Listener) {
    tls.listen_certificate_base64 = pair_base64(pki.server.chain_pem);
    tls.listen_private_key_base64 = pair_base64(pki.server.key_pem);
  } else if (mutual) {
    tls.connect_certificate_base64 = pair_base64(pki.client.chain_pem);
    tls.connect_private_key_base64 = pair_base64(pki.client.key_pem);
  }
  if (mutual) tls.enable_mtls = true;
}

ManagerPair::ManagerPair(ManagerPairRow row, ManagerPairOptions options)
    : row_(std::move(row)), options_(std::move(options)), dir_(std::make_unique<link_test::TempDir>()) {}

ManagerPair::~ManagerPair() {
  if (relay_) relay_->resume();
  for (const ManagerNode& node : nodes_) block_on_net(node.manager.close());
}

const std::filesystem::path& ManagerPair::dir() const { return dir_->path(); }

QResult<ManagerNode> ManagerPair::make_side(Side side, const std::function<void(config::Config&)>& change) const {
  config::Config config;
  config.transport.shared_memory.enabled = false;
  if (row_.configure) row_.configure(config, side, dir());
  if (options_.configure) options_.configure(config, side, dir());
  if (change) change(config);
  if (options_.event_handler) return make_manager_node(config, options_.event_handler(side));
  return make_manager_node(config);
}

QResult<std::unique_ptr<ManagerPair>> ManagerPair::create(const ManagerPairRow& row, ManagerPairOptions options) {
  std::unique_ptr<ManagerPair> pair(new ManagerPair(row, std::move(options)));
  for (Side side : {Side::Listener, Side::Opener}) {
    QResult<ManagerNode> node = pair->make_side(side, {});
    if (!node) return std::unexpected(node.error());
    pair->nodes_.push_back(std::move(*node));
  }
  QResult<protocol::Locator> locator = pair->listen(row.listen_endpoint);
  if (!locator) return std::unexpected(locator.error());
  pair->locator_ = *locator;
  if (pair->options_.relay) {
    QResult<std::unique_ptr<TcpRelay>> relay = TcpRelay::create(socket_addr_of(locator->address()));
    if (!relay) return std::unexpected(relay.error());
    pair->relay_ = std::move(*relay);
  }
  return pair;
}

protocol::EndPoint ManagerPair::dialled() const {
  if (!relay_) return locator_->to_endpoint();
  return protocol::EndPoint::from_str(fmt::format("{}/{}", locator_->protocol(), links::to_string(relay_->address())))
      .value();
}

QResult<TransportUnicast> ManagerPair::open_from(const ManagerNode& node) const {
  return block_on_net(node.manager.open_transport_unicast(dialled()));
}

QResult<TransportUnicast> ManagerPair::open() { return open_from(b()); }

QResult<std::pair<TransportUnicast, TransportUnicast>> ManagerPair::connect() {
  QResult<TransportUnicast> opened = open();
  if (!opened) return std::unexpected(opened.error());
  std::optional<TransportUnicast> accepted = a().wait_transport(b().qid());
  if (!accepted) return std::unexpected(QERR("A has no transport with B"));
  // B's callback is installed before open returns; wait as for A all the same.
  if (!b().wait_transport(a().qid())) return std::unexpected(QERR("B has no transport with A"));
  return std::pair{*opened, *accepted};
}

QResult<protocol::Locator> ManagerPair::listen(std::string endpoint) {
  if (const auto at = endpoint.find("{dir}"); at != std::string::npos) endpoint.replace(at, 5, dir().string());
  QResult<protocol::EndPoint> parsed = protocol::EndPoint::from_str(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  return block_on_net(a().manager.add_listener(*parsed));
}

QResult<ManagerNode*> ManagerPair::add_node(Side side, const std::function<void(config::Config&)>& change) {
  QResult<ManagerNode> node = make_side(side, change);
  if (!node) return std::unexpected(node.error());
  nodes_.push_back(std::move(*node));
  return &nodes_.back();
}

}  // namespace qurel::transport_test
