// bench-anchor-tcp: raw TCP on 127.0.0.1, the anchor a user could always write by hand, one side
// per process (peer.hpp has the arguments and the lines it prints; the stream and the echo are
// bench/support/plain_tcp.hpp's, shared with the in-process baselines). Roles:
//   reader            listens; counts the length-prefixed messages of one connection; prints
//                     "ready <port>", then "received ..."
//   writer connect=P size=N ms=T
//                     messages length-prefixed and packed into 64 KiB writes for T ms
//   pong size=N       listens; echoes framed messages of N bytes (no-delay)
//   ping connect=P size=N
//                     writes a framed message and reads its echo, one in flight (no-delay)
#include "peer.hpp"

#include "../support/plain_tcp.hpp"
#include "../support/require.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace qurel::bench;
using namespace qurel::bench::peer;

std::uint16_t port_of(const Args& args) {
  const std::uint64_t port = args.number("connect");
  if (port == 0 || port > 65535) throw std::invalid_argument("connect=<port> is needed");
  return static_cast<std::uint16_t>(port);
}

// Listens, says where, and takes one connection.
int accepted() {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  say("ready {}", port);
  const int fd = accept_one(listener);
  ::close(listener);
  return fd;
}

int connected(const Args& args) {
  const int fd = connect_loopback(port_of(args));
  require(fd >= 0, "tcp connect");
  say("ready -");
  return fd;
}

int reader(const Args&) {
  const int fd = accepted();
  Meter meter;
  // The stream ends when the writer closes it; the meter's report waits for the marked one.
  std::thread counting([&] { read_packed(fd, [&](std::uint32_t n, std::uint8_t last) { meter.add(n, last); }); });
  meter.wait_and_report();
  ::shutdown(fd, SHUT_RDWR);
  counting.join();
  ::close(fd);
  wait_for_exit();
  return 0;
}

int writer(const Args& args) {
  const std::size_t size = args.number("size", 8);
  const int fd = connected(args);
  PackedWriter out(fd);
  const std::vector<std::uint8_t> data = payload_of(size, kData);
  const std::vector<std::uint8_t> last = payload_of(size, kLast);
  const bool sent = send_for(std::chrono::milliseconds(args.number("ms", 2000)), [&](std::uint8_t first) {
    out.add(first == kLast ? last : data);
    if (first == kLast) out.flush();
    return true;
  });
  wait_for_exit();
  ::close(fd);
  return sent ? 0 : 1;
}

std::vector<std::uint8_t> framed_of(std::size_t size) {
  std::vector<std::uint8_t> out(size + 4, 0x5A);
  const auto len = static_cast<std::uint32_t>(size);
  std::memcpy(out.data(), &len, 4);
  return out;
}

int pong(const Args& args) {
  const int fd = accepted();
  std::thread echo([&] { echo_framed(fd, args.number("size", 8) + 4); });
  wait_for_exit();
  ::shutdown(fd, SHUT_RDWR);
  echo.join();
  ::close(fd);
  return 0;
}

int ping(const Args& args) {
  const int fd = connected(args);
  const std::vector<std::uint8_t> out = framed_of(args.number("size", 8));
  std::vector<std::uint8_t> in(out.size());
  blocking_trips(
      args,
      [&] {
        write_all(fd, out.data(), out.size());
        return true;
      },
      [&] { return read_exact(fd, in.data(), in.size()); });
  wait_for_exit();
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_peer(argc, argv, {{"reader", reader}, {"writer", writer}, {"pong", pong}, {"ping", ping}});
}
