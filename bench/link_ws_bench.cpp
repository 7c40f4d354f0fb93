// Loopback throughput of one WebSocket link with 64 KiB batches, each one Binary message.
#include "link_throughput.hpp"

#include <qurel/links/ws/link_manager_unicast_ws.hpp>

namespace {

void BM_WsLinkThroughput64KiB(benchmark::State& state) {
  qurel::bench::link_throughput_64kib<qurel::links::LinkManagerUnicastWs>(state, "ws/127.0.0.1:0");
}
BENCHMARK(BM_WsLinkThroughput64KiB)->UseRealTime();

}  // namespace
