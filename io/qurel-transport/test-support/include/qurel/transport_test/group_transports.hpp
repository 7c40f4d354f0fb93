// GroupTransports: multicast transports over fake group links, made as the manager makes
// them, with one set of manager settings, one multicast table and one task set; every
// transport made is deleted when the helper goes (or on delete_all()). RecordingGroupHandler:
// a group handler that counts its closes and gives every new peer a RecordingPeerHandler.
// The layers above use it through handles (TransportMulticast over what make() returns); the
// header names the transport's private types without including them, so such tests include
// no private header.
// Thread safety: a GroupTransports is driven by one test thread; the handler may be called
// from any thread.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport_test/fake_group_link.hpp>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

namespace qurel::transport {
class TransportMulticastInner;
struct TransportManagerConfig;
struct TransportManagerStateMulticast;
struct TransportManagerMulticastRef;
}  // namespace qurel::transport

namespace qurel::transport_test {

class RecordingGroupHandler final : public transport::TransportMulticastEventHandler {
 public:
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_peer(const transport::TransportPeer&) override;
  void closed() override { ++closed_; }
  int closed_count() const { return closed_; }

 private:
  std::atomic<int> closed_{0};
};

class GroupTransports {
 public:
  // The group and source locators of the links make() creates when given none.
  static constexpr std::string_view kGroup = "udp/224.0.0.224:7447";
  static constexpr std::string_view kSrc = "udp/10.0.0.1:40000";

  // Manager settings of the default configuration, except that messages wait up to 5 s for a
  // free batch rather than being dropped: a loaded machine may leave a transmit task behind.
  GroupTransports();
  ~GroupTransports();
  GroupTransports(const GroupTransports&) = delete;
  GroupTransports& operator=(const GroupTransports&) = delete;

  // The settings the next transports are made with (change them before make()).
  transport::TransportManagerConfig& config();
  transport::TransportManagerStateMulticast& state();
  transport::TransportManagerMulticastRef manager_ref() const;

  // A transport over `link` (a new FakeGroupLink on kGroup when null) with the initial numbers
  // `sns` (1 or 8 entries), not started; errors as the transport's make.
  QResult<std::shared_ptr<transport::TransportMulticastInner>> make(std::vector<message::PrioritySn> sns,
                                                                    std::shared_ptr<FakeGroupLink> link = nullptr);
  // The same, entered in the multicast table under its group, with `handler` as its group
  // handler (a new RecordingGroupHandler when null), its transmit task started.
  QResult<std::shared_ptr<transport::TransportMulticastInner>> running(
      std::shared_ptr<FakeGroupLink> link, std::vector<message::PrioritySn> sns,
      std::shared_ptr<transport::TransportMulticastEventHandler> handler = nullptr);
  // Deletes `transport` with the others at the end.
  void adopt(std::shared_ptr<transport::TransportMulticastInner> transport);
  // Deletes every transport made so far, waiting for each, and forgets them.
  void delete_all();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace qurel::transport_test
