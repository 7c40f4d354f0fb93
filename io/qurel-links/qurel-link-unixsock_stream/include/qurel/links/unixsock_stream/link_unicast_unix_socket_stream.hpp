// LinkUnicastUnixSocketStream: a reliable, streamed link over one connected Unix-domain
// stream socket between two processes of one host. Its locators ("unixsock-stream/<path>")
// name the listener's socket path at one end and a random UUID at the unnamed end. Owns the
// socket; releasing the link shuts its sending direction down and closes it, without blocking.
// A transfer the socket can serve at once completes on the calling thread (stream_transfer.hpp).
// Thread safety: one task may read while another writes (the two directions share the
// socket without a lock); two readers or two writers at once are not supported.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/stream_socket.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links {

inline constexpr std::string_view UNIXSOCKSTREAM_LOCATOR_PREFIX = "unixsock-stream";
inline constexpr std::uint16_t UNIXSOCKSTREAM_DEFAULT_MTU = 65535;
inline constexpr std::uint64_t UNIXSOCKSTREAM_ACCEPT_THROTTLE_TIME = 100000;  // microseconds

class LinkUnicastUnixSocketStream final : public LinkUnicastTrait {
 public:
  // Both names become "unixsock-stream" locators. Error: a name that makes no valid locator
  // (too long, or holding "?" or "#"); the socket is then closed.
  static QResult<std::shared_ptr<LinkUnicastUnixSocketStream>> create(asio::local::stream_protocol::socket socket,
                                                                      std::string_view src_path,
                                                                      std::string_view dst_path);

  LinkUnicastUnixSocketStream(asio::local::stream_protocol::socket socket, Locator src, Locator dst);
  ~LinkUnicastUnixSocketStream() override;

  std::uint16_t get_mtu() const override { return UNIXSOCKSTREAM_DEFAULT_MTU; }
  const Locator& get_src() const override { return src_; }
  const Locator& get_dst() const override { return dst_; }
  bool is_reliable() const override { return true; }
  bool is_streamed() const override { return true; }
  // Always empty: a Unix socket has no network interface.
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool supports_priorities() const override { return false; }

  // Errors: "Write error on UnixSocketStream link {}: {}" / "Read error on UnixSocketStream
  // link {}: {}" with this link's text and the system error; the transport then closes the link.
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
  // The end of the stream before the buffer is full is a read error ("End of file").
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Shuts the sending direction down, so the peer reads the end of the stream; reading goes
  // on until the link is released. Error: the system error of the shutdown.
  asio::awaitable<QResult<void>> close() override;

  // "{src} => {dst}" with the two locators.
  std::string to_string() const override;
  // The peer's user id as the system reported it when the link was made (SO_PEERCRED).
  std::optional<std::uint32_t> get_peer_uid() const override { return peer_uid_; }

 private:
  StreamSocket socket_;
  const Locator src_;
  const Locator dst_;
  const LinkAuthId auth_id_ = LinkAuthId::unixsock_stream();
  const std::optional<std::uint32_t> peer_uid_;
  // Touched by the reading task only: the end of the stream was read (stream_transfer.hpp).
  bool eof_seen_ = false;
};

// A new random version-4 UUID, hyphenated lower case (36 characters): the name of a link's
// unnamed end. Error: the system's random source failed.
QResult<std::string> new_unnamed_end_name();

}  // namespace qurel::links
