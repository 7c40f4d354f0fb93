// LinkMulticastUdp: a link over one IP multicast group. It owns two sockets: a unicast socket
// bound to a local interface address, from which every datagram goes to the group, and a
// multicast socket bound to the group's port and joined to the group (and any extra groups),
// on which datagrams arrive. Its own datagrams come back on the multicast socket and are
// dropped by read(). Both sockets close when the link is released.
// Thread safety: one reader and one writer at a time (the two sockets are independent);
// close() may run while a read is pending; the accessors may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_multicast_trait.hpp>
#include <qurel/links/socket_addr.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qurel::links {

class DescriptorWaits;

class LinkMulticastUdp final : public LinkMulticastTrait {
 public:
  // `unicast_addr` is the unicast socket's bound address; `multicast_addr` the group with the
  // multicast socket's port. `local_ips`: the host's addresses, which tell the link's own
  // datagrams apart when the unicast socket is bound to an unspecified address.
  LinkMulticastUdp(SocketAddr unicast_addr, asio::ip::udp::socket unicast_socket, SocketAddr multicast_addr,
                   asio::ip::udp::socket multicast_socket, std::vector<asio::ip::address> local_ips);
  ~LinkMulticastUdp() override;
  LinkMulticastUdp(const LinkMulticastUdp&) = delete;
  LinkMulticastUdp& operator=(const LinkMulticastUdp&) = delete;

  std::uint16_t get_mtu() const override;
  const Locator& get_src() const override { return unicast_locator_; }
  const Locator& get_dst() const override { return multicast_locator_; }
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool is_reliable() const override { return false; }

  // One datagram to the group. Error: "Write error on UDP link {}: {}".
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer) override;
  // The next datagram that another socket sent, with its sender's "udp/" locator; a datagram
  // longer than `buffer` is dropped (debug log), never handed out cut. Error: "Read error on
  // UDP link {}: {}".
  asio::awaitable<QResult<MulticastRead>> read(std::span<std::uint8_t> buffer) override;
  // Leaves the group (the extra groups end with the socket). Error: "Close error on UDP link
  // {}: {}".
  asio::awaitable<QResult<void>> close() override;

  // "{unicast_addr} => {multicast_addr}".
  std::string to_string() const;
  // True for a datagram the link sent itself.
  bool is_own(const SocketAddr& source) const;

  const SocketAddr& unicast_addr() const { return unicast_addr_; }
  const SocketAddr& multicast_addr() const { return multicast_addr_; }
  // For tests and diagnostics.
  int unicast_handle() { return unicast_socket_.native_handle(); }

 private:
  // Constant after construction.
  const SocketAddr unicast_addr_;
  const SocketAddr multicast_addr_;
  const Locator unicast_locator_;
  const Locator multicast_locator_;
  const std::vector<asio::ip::address> local_ips_;
  const LinkAuthId auth_id_ = LinkAuthId::udp();
  // The writer's and the reader's; close() touches only the multicast socket's membership.
  asio::ip::udp::socket unicast_socket_;
  asio::ip::udp::socket multicast_socket_;
  // The read waits, on the reader's own context (the sockets belong to whichever context opened
  // the link). Closed before the sockets.
  const std::unique_ptr<DescriptorWaits> read_waits_;
};

}  // namespace qurel::links
