// Loopback throughput of one TCP link with 64 KiB batches.
#include "link_throughput.hpp"

#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>

namespace {

void BM_TcpLinkThroughput64KiB(benchmark::State& state) {
  qurel::bench::link_throughput_64kib<qurel::links::LinkManagerUnicastTcp>(state, "tcp/127.0.0.1:0");
}
BENCHMARK(BM_TcpLinkThroughput64KiB)->UseRealTime();

}  // namespace
