// CountingPeer: a transport's peer handler that only counts the messages it is handed, the
// far end of the benchmarks that send through transports. One handler may serve several peers
// (those of one multicast group), which then share its count.
// Thread safety: the handler may be called from any thread; the count is atomic.
#pragma once

#include <qurel/message/network_message.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <atomic>
#include <cstdint>

namespace qurel::bench {

class CountingPeer final : public transport::TransportPeerEventHandler {
 public:
  QResult<void> handle_message(message::NetworkMessage) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override {}

  std::atomic<std::uint64_t> count{0};
};

}  // namespace qurel::bench
