// LinkUnicastTcp: a reliable, streamed link over one TCP connection (no-delay on, 10 s
// linger, MTU from the segment size). Owns the socket; releasing the link shuts its sending
// direction down and closes it, without blocking. A transfer the socket can serve at once
// completes on the calling thread (stream_transfer.hpp).
// Thread safety: one task may read while another writes (the two directions share the
// socket without a lock); two readers or two writers at once are not supported.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/links/stream_socket.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace qurel::links {

inline constexpr std::uint16_t TCP_DEFAULT_MTU = 65535;
inline constexpr std::int32_t TCP_LINGER_TIMEOUT = 10;
inline constexpr std::uint64_t TCP_ACCEPT_THROTTLE_TIME = 100000;  // microseconds

// The largest multiple of half the segment size below the limit (65535 minus 40 or 60
// header bytes), at most the limit. `mss` nothing, 0 or 1 (unreadable): the limit stands in.
std::uint16_t tcp_mtu(bool is_ipv6, std::optional<int> mss);
// The connection's maximum segment size (TCP_MAXSEG); nothing when it cannot be read.
std::optional<int> read_tcp_mss(int fd);

class LinkUnicastTcp final : public LinkUnicastTrait {
 public:
  LinkUnicastTcp(asio::ip::tcp::socket socket, SocketAddr local, SocketAddr remote);
  ~LinkUnicastTcp() override;

  std::uint16_t get_mtu() const override { return mtu_; }
  const Locator& get_src() const override { return local_locator_; }
  const Locator& get_dst() const override { return remote_locator_; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool supports_priorities() const override { return false; }

  // Errors: "Write error on TCP link {}: {}" / "Read error on TCP link {}: {}" with this
  // link's text and the system error; the transport then closes the link.
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // One sendmsg for several buffers, as long as the socket takes them.
  asio::awaitable<QResult<void>> write_all_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                    std::uint8_t priority) override;
  QResult<std::size_t> try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  QResult<std::size_t> try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                          std::uint8_t priority) override;
  // 0 at the end of the stream.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Shuts the sending direction down; reading goes on until the link is released.
  // Error: "TCP link shutdown {}: {}".
  asio::awaitable<QResult<void>> close() override;

  // "{local} => {remote}" with the socket addresses.
  std::string to_string() const override;

  const SocketAddr& local_address() const { return local_; }
  const SocketAddr& remote_address() const { return remote_; }
  // For tests and diagnostics: the connection's descriptor.
  int native_handle() { return socket_.native_handle(); }

 private:
  const SocketAddr local_;
  const SocketAddr remote_;
  const Locator local_locator_;
  const Locator remote_locator_;
  const std::uint16_t mtu_;
  const LinkAuthId auth_id_ = LinkAuthId::tcp();
  StreamSocket socket_;
  // Touched by the reading task only: the end of the stream was read (stream_transfer.hpp).
  bool eof_seen_ = false;
};

}  // namespace qurel::links
