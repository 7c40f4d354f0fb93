// The node's start and its reconnection over TCP on 127.0.0.1, against the bare opening of a
// transport between two managers in the same run (link and handshake, both transports in
// their tables):
//  - start: a client runtime's Runtime::start until the router runtime it is configured with
//    holds its transport (the start adds the listeners, the connector and the faces, not a
//    second handshake; target at most 3 times the anchor);
//  - reconnect: from a router runtime's close until a new router runtime, listening on the
//    same port, holds the client's new transport, with "#retry_period_init_ms=50" (target
//    at most the 50 ms retry period plus 3 anchors).
// Each iteration builds and closes its runtimes outside the timing, except the new router
// of the reconnect, whose build is part of a restart.
#include <qurel/config/config.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
namespace nrt = qurel::net::runtime;
using transport_test::block_on_net;

nrt::Runtime build(const std::string& json5) {
  config::Config c = config::Config::from_json5(json5).value();
  c.scouting.multicast.enabled = false;
  c.transport.shared_memory.enabled = false;
  QResult<nrt::Runtime> built = block_on_net(
      nrt::RuntimeBuilder(std::move(c)).hat_factory(net::routing::hat::default_hat_factory()).build());
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

std::size_t transports(const transport::TransportManager& manager) {
  return manager.get_transports_unicast_blocking().size();
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A router listening on `port` (0: any); its endpoint.
std::pair<nrt::Runtime, std::string> router_on(std::uint16_t port) {
  nrt::Runtime router = build(fmt::format("{{mode: 'router', listen: {{endpoints: ['tcp/127.0.0.1:{}']}}, "
                                          "scouting: {{delay: 0}}}}",
                                          port));
  if (!block_on_net(router.start())) throw std::runtime_error("the router did not start");
  return {router, std::string(router.get_locators().at(0).as_str())};
}

void close_router(const nrt::Runtime& router, const std::string& endpoint) {
  // Its listener first: a manager closing while a client reconnects to it could keep that
  // transport.
  const protocol::EndPoint ep = protocol::EndPoint::from_str(endpoint).value();
  const auto listening = block_on_net(nrt::manager(router).new_link_manager_unicast(ep));
  if (listening) (void)block_on_net((*listening)->del_listener(ep));
  block_on_net(nrt::close_inner(router));
}

nrt::Runtime client_of(const std::string& endpoint) {
  return build(fmt::format("{{mode: 'client', connect: {{endpoints: ['{}#retry_period_init_ms=50']}}}}", endpoint));
}

void client_start(benchmark::State& state) {
  auto [router, endpoint] = router_on(0);
  for (auto _ : state) {
    state.PauseTiming();
    const nrt::Runtime client = client_of(endpoint);
    state.ResumeTiming();
    if (!block_on_net(client.start())) throw std::runtime_error("the client did not start");
    wait_until([&] { return transports(nrt::manager(router)) == 1; });
    state.PauseTiming();
    block_on_net(nrt::close_inner(client));
    wait_until([&] { return transports(nrt::manager(router)) == 0; });
    state.ResumeTiming();
  }
  block_on_net(nrt::close_inner(router));
}

void router_restart(benchmark::State& state) {
  auto [first, endpoint] = router_on(0);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  nrt::Runtime router = first;
  const nrt::Runtime client = client_of(endpoint);
  if (!block_on_net(client.start())) throw std::runtime_error("the client did not start");
  for (auto _ : state) {
    state.PauseTiming();
    wait_until([&] { return transports(nrt::manager(client)) == 1; });
    close_router(router, endpoint);
    state.ResumeTiming();
    router = router_on(port).first;
    wait_until([&] { return transports(nrt::manager(router)) == 1; });
  }
  block_on_net(nrt::close_inner(client));
  block_on_net(nrt::close_inner(router));
}

void bare_open(benchmark::State& state) {
  const transport_test::ManagerNode acceptor =
      transport_test::make_manager_node("{transport: {shared_memory: {enabled: false}}}").value();
  const transport_test::ManagerNode opener =
      transport_test::make_manager_node("{transport: {shared_memory: {enabled: false}}}").value();
  const protocol::EndPoint endpoint =
      block_on_net(acceptor.manager.add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()))
          .value()
          .to_endpoint();
  for (auto _ : state) {
    transport::TransportUnicast opened = block_on_net(opener.manager.open_transport_unicast(endpoint)).value();
    wait_until([&] { return transports(acceptor.manager) == 1; });
    state.PauseTiming();
    (void)block_on_net(opened.close(message::close_reason::kGeneric));
    wait_until([&] { return transports(acceptor.manager) == 0; });
    state.ResumeTiming();
  }
  block_on_net(opener.manager.close());
  block_on_net(acceptor.manager.close());
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("project/client start to its transport", client_start)->Iterations(50);
  add("project/router restart to the client's new transport", router_restart)->Iterations(20);
  add("anchor/bare open_transport_unicast", bare_open)->Iterations(50);
  compare("client start / bare open (target: <= 3)", "project/client start to its transport",
          "anchor/bare open_transport_unicast", Compare::Cost);
  compare("router restart to reconnect / bare open (target: <= 50 ms + 3 opens)",
          "project/router restart to the client's new transport", "anchor/bare open_transport_unicast",
          Compare::Cost);
  return true;
}();

}  // namespace
