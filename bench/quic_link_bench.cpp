// QUIC links on loopback, against the TLS and TCP links measured in the same run (their
// programs' cases are built into this one): 64 KiB messages, lock-step and streamed, over the
// QUIC stream link with one stream and with eight priorities (messages go round them), over the
// one-stream link with the congestion cap installed far above the window (the gate's cost), and
// over reliable UDP; the QUIC datagram link, one datagram of its MTU at a time, against a plain
// UDP socket pair; and the statistics registry: nanoseconds per publish against a bare locked
// map, and the poller's work per connection per tick (sample and publish) against the publish
// alone.
#include "support/completions.hpp"
#include "support/here.hpp"
#include "support/link_pair.hpp"
#include "support/quic_keys.hpp"
#include "support/ratio.hpp"
#include "support/stream_shapes.hpp"

#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/quic/link_manager_unicast_quic.hpp>
#include <qurel/links/quic/link_unicast_quic.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/links/quic_common/quic_conn.hpp>
#include <qurel/links/quic_datagram/link_manager_unicast_quic_datagram.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp_reliability/link_unicast_quic_unsecure.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace {

using namespace qurel;
using namespace qurel::bench;
using runtime::QRuntime;

// A pair of `manager`'s links; a QUIC listener hands its link over at the first byte.
LinkPair quic_pair(links::LinkManagerUnicast manager, links::NewLinkReceiver receiver, const std::string& listen,
                   const std::string& dial_config) {
  return open_pair(std::move(manager), std::move(receiver), listen, dial_config, /*first_byte=*/true);
}

LinkPair quic_stream_pair(const std::string& metadata) {
  auto [sender, receiver] = links::make_new_link_channel();
  return quic_pair(std::make_shared<links::LinkManagerUnicastQuic>(std::move(sender)), std::move(receiver),
                   "quic/127.0.0.1:0?" + metadata + "#" + quic_keys(), quic_trust());
}

ShapedBody quic_stream(std::string metadata, std::uint8_t priorities) {
  return [metadata = std::move(metadata), priorities](benchmark::State& state, Shape shape) {
    const LinkPair pair = quic_stream_pair(metadata);
    if ((*pair.writer)->supports_priorities() != (priorities > 1)) {
      state.SkipWithError("the link's priorities are not the ones asked");
      return;
    }
    run_link(state, shape, *pair.writer, *pair.reader, priorities);
  };
}

void reliable_udp(benchmark::State& state, Shape shape) {
  auto [sender, receiver] = links::make_new_link_channel();
  auto manager = std::make_shared<links::LinkManagerUnicastUdp>(std::move(sender), links::reliable_udp_factory());
  const LinkPair pair = quic_pair(std::move(manager), std::move(receiver), "udp/127.0.0.1:0?rel=1;multistream=0", "");
  run_link(state, shape, *pair.writer, *pair.reader);
}

// A cap of 10 Gbit/s: far above what the window reaches on loopback, so the gate never holds.
constexpr const char* kCapAboveWindow = "multistream=0;cwnd_cap_kbps=10000000";

const bool streams_registered = [] {
  for (const auto& [shape, name] : {std::pair{Shape::LockStep, "lock-step"}, std::pair{Shape::Streamed, "streamed"}}) {
    const std::string one = std::string("quic/stream-1/") + name;
    const std::string eight = std::string("quic/stream-8/") + name;
    const std::string capped = std::string("quic/stream-1-capped/") + name;
    const std::string rudp = std::string("udp/reliable/") + name;
    add(one, [shape](benchmark::State& state) { quic_stream("multistream=0", 1)(state, shape); });
    add(eight, [shape](benchmark::State& state) { quic_stream("multistream=1", 8)(state, shape); });
    add(capped, [shape](benchmark::State& state) { quic_stream(kCapAboveWindow, 1)(state, shape); });
    add(rudp, [shape](benchmark::State& state) { reliable_udp(state, shape); });
    const std::string tls = std::string("tls/link/") + name;
    const std::string tcp = std::string("tcp/link/") + name;
    compare(std::string("QUIC stream link, 1 stream / TLS link, ") + name, one, tls, Compare::Rate);
    compare(std::string("QUIC stream link, 8 priorities / TLS link, ") + name, eight, tls, Compare::Rate);
    compare(std::string("QUIC stream link, cap gate above the window / no cap, ") + name, capped, one, Compare::Rate);
    compare(std::string("reliable UDP link / TCP link, ") + name, rudp, tcp, Compare::Rate);
    compare(std::string("reliable UDP link / TLS link, ") + name, rudp, tls, Compare::Rate);
  }
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Datagrams: one datagram of the link's MTU per iteration, the iteration ending when the reader
// has it (so nothing is lost to a full queue).

std::size_t quic_datagram_size() {
  static const std::size_t size = [] {
    auto [sender, receiver] = links::make_new_link_channel();
    const LinkPair pair =
        quic_pair(std::make_shared<links::LinkManagerUnicastQuicDatagram>(std::move(sender)), std::move(receiver),
                  "quic/127.0.0.1:0?rel=0#" + quic_keys(), quic_trust());
    return std::min<std::size_t>((*pair.writer)->get_mtu(), (*pair.reader)->get_mtu());
  }();
  return size;
}

asio::awaitable<void> read_datagrams(links::LinkUnicast reader, Completions& read, std::size_t size) {
  std::vector<std::uint8_t> in(size);
  for (;;) {
    const QResult<std::size_t> got = co_await reader->read(in, 0);
    if (!got) co_return;
    if (*got == size) read.add();
  }
}

void quic_datagram(benchmark::State& state) {
  auto [sender, receiver] = links::make_new_link_channel();
  const LinkPair pair =
      quic_pair(std::make_shared<links::LinkManagerUnicastQuicDatagram>(std::move(sender)), std::move(receiver),
                "quic/127.0.0.1:0?rel=0#" + quic_keys(), quic_trust());
  const std::size_t size = quic_datagram_size();
  Completions read;
  auto reading = runtime::spawn(QRuntime::Rx, read_datagrams(*pair.reader, read, size));
  Here here;
  const std::vector<std::uint8_t> out(size, 0x5a);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    const bool sent = here.run((*pair.writer)->write_all(out, 0)).has_value();
    if (!sent || !read.wait_for(++expected)) {
      state.SkipWithError("a datagram was lost or the link failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  (void)here.run((*pair.writer)->close());
  (void)reading.wait();
}

void plain_udp(benchmark::State& state) {
  const std::size_t size = quic_datagram_size();
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(at);
  if (::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    state.SkipWithError("no UDP pair");
    return;
  }
  Completions read;
  std::thread reader([&] {
    std::vector<std::uint8_t> in(size);
    for (;;) {
      const ssize_t got = ::recv(rx, in.data(), in.size(), 0);
      if (got <= 0) return;  // the empty datagram that ends the run
      if (static_cast<std::size_t>(got) == size) read.add();
    }
  });
  const std::vector<std::uint8_t> out(size, 0x5a);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    const bool sent = ::send(tx, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
    if (!sent || !read.wait_for(++expected)) {
      state.SkipWithError("a datagram was lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  (void)::send(tx, out.data(), 0, 0);
  reader.join();
  ::close(tx);
  ::close(rx);
}

const bool datagrams_registered = [] {
  add("quic/datagram/lock-step", quic_datagram);
  add("udp/plain-socket/lock-step", plain_udp);
  compare("QUIC datagram link / plain UDP sockets, one MTU datagram at a time", "quic/datagram/lock-step",
          "udp/plain-socket/lock-step", Compare::Rate);
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Statistics: the registry's publish over 16 connections in turn, against a map behind a lock
// with the last record kept behind another (the least a publish does); the poller's tick (sample
// one live connection, make the record, publish it) against the publish alone. The loops never
// wait, so their time is the calling thread's CPU: a tick every 50 ms costs a connection
// tick-time / 50 ms of one core.

links::QuicStats record_of(std::uint64_t id) {
  links::QuicStats record;
  record.connection_id = id;
  record.rtt_us = 120;
  record.cwnd = 14520;
  return record;
}

void stats_publish(benchmark::State& state) {
  std::uint64_t id = 0;
  for (auto _ : state) links::stats::publish(record_of(1'000'000 + (id++ % 16)));
  for (std::uint64_t i = 0; i < 16; ++i) links::stats::remove(1'000'000 + i);
}

void locked_map(benchmark::State& state) {
  std::mutex map_lock;
  std::unordered_map<std::uint64_t, links::QuicStats> map;
  std::mutex last_lock;
  std::optional<links::QuicStats> last;
  std::uint64_t version = 0;
  std::uint64_t id = 0;
  for (auto _ : state) {
    const links::QuicStats record = record_of(1'000'000 + (id++ % 16));
    {
      std::lock_guard lock(map_lock);
      map.insert_or_assign(record.connection_id, record);
    }
    std::lock_guard lock(last_lock);
    last = record;
    ++version;
    benchmark::DoNotOptimize(version);
  }
}

void poller_tick(benchmark::State& state) {
  const LinkPair pair = quic_stream_pair("multistream=0");
  auto* link = dynamic_cast<links::LinkUnicastQuic*>(&pair.writer->primary());
  if (link == nullptr) {
    state.SkipWithError("not a QUIC stream link");
    return;
  }
  const links::quic::QuicConn& conn = link->connection().connection();
  for (auto _ : state) {
    const links::quic::PathStats path = conn.path_stats();
    const links::quic::ConnCounters counters = conn.counters();
    links::stats::publish(links::stats::make_quic_stats(conn.id(), path, counters, false, false,
                                                        std::chrono::steady_clock::now()));
  }
  links::stats::remove(conn.id());
}

const bool stats_registered = [] {
  add("quic/stats-publish", stats_publish);
  add("anchor/locked-map-publish", locked_map);
  add("quic/poller-tick", poller_tick);
  compare("statistics publish / locked map", "quic/stats-publish", "anchor/locked-map-publish", Compare::Cost);
  compare("poller tick per connection / publish alone", "quic/poller-tick", "quic/stats-publish", Compare::Cost);
  return true;
}();

}  // namespace
