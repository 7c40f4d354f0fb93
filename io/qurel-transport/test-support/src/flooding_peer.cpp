#include <qurel/transport_test/flooding_peer.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/transport_test/messages.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace qurel::transport_test {

namespace {

using namespace std::chrono_literals;

QError sys_error(std::string_view what) { return QERR("{}: {}", what, std::strerror(errno)); }

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  const timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
                   .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A connected stream socket to the endpoint's address.
QResult<int> connect_to(std::string_view endpoint_text) {
  const protocol::EndPoint endpoint = QTRY(protocol::EndPoint::from_str(endpoint_text));
  const std::string address(endpoint.address());
  int fd = -1;
  int rc = -1;
  if (endpoint.protocol() == "tcp") {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected(QERR("no port in {}", endpoint_text));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
      return std::unexpected(QERR("not an IPv4 address: {}", endpoint_text));
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else if (endpoint.protocol() == "unixsock-stream") {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (address.size() >= sizeof to.sun_path) return std::unexpected(QERR("path too long: {}", address));
    std::memcpy(to.sun_path, address.data(), address.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    return std::unexpected(QERR("not a stream endpoint this peer speaks: {}", endpoint_text));
  }
  if (rc != 0) {
    QError error = sys_error(fmt::format("connect {}", endpoint_text));
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return fd;
}

// Writes every byte of `parts`; false on an error or when `give_up` holds at a timeout.
template <class GiveUp>
bool write_parts(int fd, std::span<iovec> parts, GiveUp give_up) {
  while (!parts.empty()) {
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = parts.size();
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !give_up()) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<std::uint8_t*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return true;
}

// One batch as a stream link carries it: its length (2 bytes, little-endian), then the batch.
QResult<void> send_message(int fd, const message::TransportMessage& msg) {
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  if (!codec::write_transport_message(w, msg)) return std::unexpected(QError("encoding failed"));
  std::uint8_t len[2] = {static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(bytes.size() >> 8)};
  iovec parts[2] = {{len, 2}, {bytes.data(), bytes.size()}};
  if (!write_parts(fd, parts, [] { return true; })) return std::unexpected(sys_error("send"));
  return {};
}

bool read_exact(int fd, std::uint8_t* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, to, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

QResult<message::TransportMessage> receive_message(int fd) {
  std::uint8_t len[2];
  if (!read_exact(fd, len, 2)) return std::unexpected(sys_error("no answer"));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len[0] | (len[1] << 8)));
  if (!read_exact(fd, bytes.data(), bytes.size())) return std::unexpected(sys_error("answer cut short"));
  buffers::QSlice slice = buffers::QSlice::from_vec(std::move(bytes));
  buffers::QSliceReader reader(slice);
  auto msg = codec::read_transport_message(reader);
  if (!msg) return std::unexpected(QError("the answer does not decode"));
  return std::move(*msg);
}

// The encoded Pushes of one batch: a Frame with them, less the same Frame without them.
std::vector<std::uint8_t> encoded_pushes() {
  message::Frame with;
  for (std::uint64_t i = 0; i < FloodingPeer::kPushesPerBatch; ++i) {
    with.payload.push_back(push(64, protocol::Reliability::Reliable, message::QoSType::default_qos(), 'F'));
  }
  std::vector<std::uint8_t> full;
  std::vector<std::uint8_t> header;
  buffers::VecWriter wf(full);
  buffers::VecWriter wh(header);
  (void)codec::write_transport_message(wf, message::TransportMessage{std::move(with)});
  (void)codec::write_transport_message(wh, message::TransportMessage{message::Frame{}});
  return {full.begin() + static_cast<std::ptrdiff_t>(header.size()), full.end()};
}

}  // namespace

QResult<std::unique_ptr<FloodingPeer>> FloodingPeer::open(std::string_view endpoint) {
  const int fd = QTRY(connect_to(endpoint));
  std::unique_ptr<FloodingPeer> peer(new FloodingPeer(fd, 0));
  set_timeout(fd, SO_RCVTIMEO, 10s);
  QTRY(send_message(fd, message::TransportMessage{message::InitSyn{.qid = protocol::QurelIdProto::rand()}}));
  message::TransportMessage answer = QTRY(receive_message(fd));
  const auto* ack = std::get_if<message::InitAck>(&answer.body);
  if (ack == nullptr) return std::unexpected(QERR("refused: {}", message::to_string(answer)));
  QTRY(send_message(fd, message::TransportMessage{
                            message::OpenSyn{.lease = 10s, .initial_sn = peer->next_sn_, .cookie = ack->cookie}}));
  answer = QTRY(receive_message(fd));
  if (!std::holds_alternative<message::OpenAck>(answer.body)) {
    return std::unexpected(QERR("refused: {}", message::to_string(answer)));
  }
  // Bounded waits from here on: a write the listener does not take returns, so stop() ends.
  set_timeout(fd, SO_SNDTIMEO, 100ms);
  return peer;
}

FloodingPeer::FloodingPeer(int fd, std::uint32_t initial_sn)
    : fd_(fd), pushes_(encoded_pushes()), next_sn_(initial_sn), scratch_(4096) {}

FloodingPeer::~FloodingPeer() {
  (void)stop();
  ::close(fd_);
}

bool FloodingPeer::write(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!write_one()) return false;
  }
  return true;
}

void FloodingPeer::start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed)) {
      if (!write_one()) {
        if (!stop_.load()) failed_.store(true);
        return;
      }
    }
  });
}

bool FloodingPeer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  return !failed_.load();
}

bool FloodingPeer::write_one() {
  header_.clear();
  buffers::VecWriter w(header_);
  (void)codec::write_transport_message(w, message::TransportMessage{message::Frame{.sn = next_sn_}});
  const std::size_t size = header_.size() + pushes_.size();
  std::uint8_t len[2] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
  iovec parts[3] = {{len, 2}, {header_.data(), header_.size()}, {const_cast<std::uint8_t*>(pushes_.data()), pushes_.size()}};
  if (!write_parts(fd_, parts, [this] { return stop_.load(std::memory_order_relaxed); })) return false;
  ++next_sn_;
  const std::uint64_t sent = batches_.fetch_add(1, std::memory_order_relaxed) + 1;
  bytes_.fetch_add(size + 2, std::memory_order_relaxed);
  // The listener's KeepAlives, dropped before they could fill our receive buffer.
  if (sent % 64 == 0) {
    while (::recv(fd_, scratch_.data(), scratch_.size(), MSG_DONTWAIT) > 0) {
    }
  }
  return true;
}

}  // namespace qurel::transport_test
