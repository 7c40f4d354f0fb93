#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/task/task_controller.hpp>

namespace qurel::net::testing {

namespace detail::fake_runtime {

FakeRuntimeOptions with_identity(FakeRuntimeOptions options) {
  options.config.id = config::QurelId{options.qid};
  options.config.mode = options.whatami;
  return options;
}

}  // namespace detail::fake_runtime

FakeRuntimeHandle::FakeRuntimeHandle(FakeRuntimeOptions options)
    : options_(detail::fake_runtime::with_identity(std::move(options))),
      tasks_(std::make_unique<task::TaskController>()),
      locators_(options_.locators) {}

// Tasks still running hold this handle's address: wait for them before it goes.
FakeRuntimeHandle::~FakeRuntimeHandle() { (void)tasks_->terminate_all(std::chrono::seconds(30)); }

config::ExpandedConfig FakeRuntimeHandle::config() const { return options_.config.expanded(); }

asio::awaitable<bool> FakeRuntimeHandle::connect_peer(protocol::QurelIdProto qid,
                                                      std::vector<protocol::Locator> locators) {
  connect_calls_.lock()->emplace_back(qid, locators);
  ConnectHook hook = *connect_hook_.lock();
  co_return hook ? hook(qid, locators) : false;
}

asio::awaitable<std::optional<transport::TransportUnicast>> FakeRuntimeHandle::get_transport_unicast(
    protocol::QurelIdProto qid) {
  ++*transport_lookups_.lock();
  std::optional<transport::TransportUnicast> found;
  {
    auto transports = transports_.lock();
    auto it = transports->find(qid);
    if (it != transports->end() && it->second.get_qid()) found = it->second;
  }
  co_return found;
}

void FakeRuntimeHandle::add_transport(const protocol::QurelIdProto& qid, transport::TransportUnicast transport) {
  transports_.lock()->insert_or_assign(qid, std::move(transport));
}

}  // namespace qurel::net::testing
