// What the transport benchmarks share: two universal transports made by the transport's own
// test pairs over the dialled and the accepted end of one link of a kind, and a pipeline
// consumer that gives every batch back at once. Built into the programs that use it (it needs
// the transport's test support and its private headers, qurel-transport-private, which the
// other benchmarks do not link).
// Thread safety: a LinkedTransports is made and released by one thread; its transports may be
// used from any.
#pragma once

#include "block_on_app.hpp"
#include "require.hpp"

#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qurel::bench {

class LinkedTransports {
 public:
  // Listens on `listen` with `manager`, dials it and takes the accepted link from `receiver`
  // (on a datagram link one byte goes first: the listener hands a link out on its first
  // datagram). Then two transports over the ends with `config`, the link's batch size the
  // smaller of the two MTUs. Throws when a step fails.
  LinkedTransports(std::shared_ptr<links::LinkManagerUnicastTrait> manager, links::NewLinkReceiver receiver,
                   const std::string& listen, transport::TransportManagerConfig config);
  ~LinkedTransports();
  LinkedTransports(const LinkedTransports&) = delete;
  LinkedTransports& operator=(const LinkedTransports&) = delete;

  // The dialling side, and the accepting one.
  transport::TransportUnicastUniversal& near() { return *pair_->a; }
  transport::TransportUnicastUniversal& far() { return *pair_->b; }
  const std::shared_ptr<transport::TransportUnicastUniversal>& far_handle() { return pair_->b; }

 private:
  std::shared_ptr<links::LinkManagerUnicastTrait> manager_;
  std::optional<protocol::Locator> listened_;
  std::unique_ptr<transport_test::TransportPair> pair_;
};

template <class Manager>
std::unique_ptr<LinkedTransports> linked_transports(const std::string& listen, transport::TransportManagerConfig config) {
  auto [sender, receiver] = links::make_new_link_channel();
  return std::make_unique<LinkedTransports>(std::make_shared<Manager>(std::move(sender)), std::move(receiver), listen,
                                            std::move(config));
}

// A thread that gives every batch of `consumer` back as soon as it sees it.
class EagerConsumer {
 public:
  explicit EagerConsumer(transport::TransmissionPipelineConsumer consumer);
  ~EagerConsumer();
  EagerConsumer(const EagerConsumer&) = delete;
  EagerConsumer& operator=(const EagerConsumer&) = delete;

 private:
  transport::TransmissionPipelineConsumer consumer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qurel::bench
