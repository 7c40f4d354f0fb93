#include "transports.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace qurel::bench {

LinkedTransports::LinkedTransports(std::shared_ptr<links::LinkManagerUnicastTrait> manager,
                                   links::NewLinkReceiver receiver, const std::string& listen,
                                   transport::TransportManagerConfig config)
    : manager_(std::move(manager)) {
  listened_ = block_on_app(manager_->new_listener(protocol::EndPoint::from_str(listen).value())).value();
  links::LinkUnicast dialed = block_on_app(manager_->new_link(listened_->to_endpoint())).value();
  const bool streamed = dialed->is_streamed();
  std::uint8_t hello = 0;
  if (!streamed) require(dialed->try_write(std::span(&hello, 1), 0).has_value(), "first datagram");
  std::optional<links::LinkUnicast> accepted = block_on_app(receiver.recv());
  require(accepted.has_value(), "accepted link");
  // The transport must not take the first datagram for a batch.
  if (!streamed) require(block_on_app((*accepted)->read(std::span(&hello, 1), 0)).has_value(), "first datagram read");
  transport_test::TransportPairOptions options;
  options.config = std::move(config);
  options.a_link.batch = {.mtu = std::min({std::uint16_t{65535}, dialed->get_mtu(), (*accepted)->get_mtu()}),
                          .is_streamed = streamed,
                          .is_compression = false};
  options.b_link.batch = options.a_link.batch;
  pair_ = transport_test::TransportPair::make(dialed, *accepted, options);
}

LinkedTransports::~LinkedTransports() {
  pair_.reset();
  (void)block_on_app(manager_->del_listener(listened_->to_endpoint()));
}

EagerConsumer::EagerConsumer(transport::TransmissionPipelineConsumer consumer) : consumer_(std::move(consumer)) {
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed)) {
      auto pulled = consumer_.stage_pull();
      if (auto* batch = std::get_if<transport::PulledBatch>(&pulled)) {
        consumer_.refill(std::move(batch->batch), batch->priority);
      } else {
        std::this_thread::yield();
      }
    }
  });
}

EagerConsumer::~EagerConsumer() {
  stop_ = true;
  thread_.join();
}

}  // namespace qurel::bench
