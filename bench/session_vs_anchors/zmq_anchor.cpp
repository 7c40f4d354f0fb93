// bench-anchor-zmq: ZeroMQ over TCP on 127.0.0.1, the brokerless library a user would pick
// instead, one side per process (peer.hpp has the arguments and the lines it prints). Roles:
//   sender size=N ms=T       an XPUB socket bound with ZMQ_XPUB_NODROP (default high-water
//                            marks: the sender blocks instead of dropping); waits for the
//                            subscription, then publishes for T ms; prints "ready <endpoint>"
//   receiver connect=E       a SUB socket subscribed to everything; prints "received ..."
//   rep                      a REP socket bound; answers each request with its own bytes
//   req connect=E size=N     REQ round trips, one in flight
//   pong                     a SUB socket and a PUB socket, both bound ("ready <sub>,<pub>");
//                            publishes back whatever arrives
//   ping connect=S,P size=N  a PUB socket to pong's SUB and a SUB socket to pong's PUB; one
//                            message in flight
#include "peer.hpp"

#include "../support/require.hpp"
#include "../support/zmq_baseline.hpp"

#include <zmq.h>

namespace {

using namespace qurel::bench;
using namespace qurel::bench::peer;
using namespace std::chrono_literals;

constexpr std::uint8_t kProbe = 'P';

// A socket with ZeroMQ's default high-water marks whose receives wait at most kBound.
void* open_socket(ZmqContext& ctx, int type) {
  void* s = zmq_open(ctx.get(), type, ZmqMarks::Default);
  const int bound = static_cast<int>(std::chrono::milliseconds(kBound).count());
  require(zmq_setsockopt(s, ZMQ_RCVTIMEO, &bound, sizeof bound) == 0, "ZeroMQ receive timeout");
  return s;
}

// Receives one message; its first byte (0 for an empty one), nothing on timeout or shutdown.
std::optional<std::uint8_t> receive_first(void* socket, zmq_msg_t& msg) {
  if (zmq_msg_recv(&msg, socket, 0) < 0) return std::nullopt;
  return zmq_msg_size(&msg) == 0 ? std::uint8_t{0} : static_cast<const std::uint8_t*>(zmq_msg_data(&msg))[0];
}

int sender(const Args& args) {
  ZmqContext ctx;
  void* pub = open_socket(ctx, ZMQ_XPUB);
  const int on = 1;
  require(zmq_setsockopt(pub, ZMQ_XPUB_NODROP, &on, sizeof on) == 0, "ZeroMQ XPUB no-drop");
  say("ready {}", zmq_bind_loopback(pub));
  // The subscription arrives as a message on the XPUB socket.
  char subscription[64];
  require(zmq_recv(pub, subscription, sizeof subscription, 0) >= 1 && subscription[0] == 1,
          "no subscription within the bound");
  const std::size_t size = args.number("size", 8);
  const std::vector<std::uint8_t> data = payload_of(size, kData);
  const std::vector<std::uint8_t> last = payload_of(size, kLast);
  send_for(std::chrono::milliseconds(args.number("ms", 2000)),
           [&](std::uint8_t first) { return zmq_send_all(pub, first == kLast ? last : data); });
  wait_for_exit();
  zmq_close(pub);
  return 0;
}

int receiver(const Args& args) {
  ZmqContext ctx;
  void* sub = open_socket(ctx, ZMQ_SUB);
  require(zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0) == 0, "ZeroMQ subscribe");
  zmq_connect_to(sub, args.text("connect"));
  say("ready -");
  Meter meter;
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  for (;;) {
    const std::optional<std::uint8_t> first = receive_first(sub, msg);
    if (!first) break;
    meter.add(1, *first);
    if (*first == kLast) break;
  }
  zmq_msg_close(&msg);
  meter.wait_and_report();
  wait_for_exit();
  zmq_close(sub);
  return 0;
}

// Sends back on `out` whatever arrives on `in` until the context shuts down.
void echo(void* in, void* out) {
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  for (;;) {
    if (zmq_msg_recv(&msg, in, 0) < 0) {
      if (zmq_errno() == EAGAIN) continue;  // the receive bound passed: keep waiting
      break;
    }
    if (zmq_msg_send(&msg, out, 0) < 0) break;
  }
  zmq_msg_close(&msg);
}

int rep(const Args&) {
  ZmqContext ctx;
  void* socket = open_socket(ctx, ZMQ_REP);
  say("ready {}", zmq_bind_loopback(socket));
  std::thread serving([&] { echo(socket, socket); });
  wait_for_exit();
  ctx.shutdown();
  serving.join();
  zmq_close(socket);
  return 0;
}

int req(const Args& args) {
  ZmqContext ctx;
  void* socket = open_socket(ctx, ZMQ_REQ);
  zmq_connect_to(socket, args.text("connect"));
  say("ready -");
  const std::vector<std::uint8_t> request = payload_of(args.number("size", 8), kData);
  zmq_msg_t reply;
  zmq_msg_init(&reply);
  blocking_trips(
      args, [&] { return zmq_send_all(socket, request); },
      [&] { return zmq_msg_recv(&reply, socket, 0) == static_cast<int>(request.size()); });
  zmq_msg_close(&reply);
  wait_for_exit();
  zmq_close(socket);
  return 0;
}

int pong(const Args&) {
  ZmqContext ctx;
  void* in = open_socket(ctx, ZMQ_SUB);
  void* out = open_socket(ctx, ZMQ_PUB);
  require(zmq_setsockopt(in, ZMQ_SUBSCRIBE, "", 0) == 0, "ZeroMQ subscribe");
  const std::string in_at = zmq_bind_loopback(in);
  say("ready {},{}", in_at, zmq_bind_loopback(out));
  std::thread serving([&] { echo(in, out); });
  wait_for_exit();
  ctx.shutdown();
  serving.join();
  zmq_close(in);
  zmq_close(out);
  return 0;
}

int ping(const Args& args) {
  const std::string connect = args.text("connect");
  const auto comma = connect.find(',');
  if (comma == std::string::npos) throw std::invalid_argument("connect=<sub endpoint>,<pub endpoint> is needed");
  ZmqContext ctx;
  void* out = open_socket(ctx, ZMQ_PUB);
  void* in = open_socket(ctx, ZMQ_SUB);
  require(zmq_setsockopt(in, ZMQ_SUBSCRIBE, "", 0) == 0, "ZeroMQ subscribe");
  zmq_connect_to(out, connect.substr(0, comma));
  zmq_connect_to(in, connect.substr(comma + 1));
  say("ready -");
  // Subscriptions take effect some time after the connections: probe until one comes back.
  const int patience = 50;
  require(zmq_setsockopt(in, ZMQ_RCVTIMEO, &patience, sizeof patience) == 0, "ZeroMQ receive timeout");
  const std::vector<std::uint8_t> probe = payload_of(8, kProbe);
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  const auto deadline = Clock::now() + kBound;
  for (bool back = false; !back;) {
    require(Clock::now() < deadline, "no probe came back within the bound");
    require(zmq_send_all(out, probe), "ZeroMQ probe");
    back = receive_first(in, msg) == kProbe;
  }
  const int bound = static_cast<int>(std::chrono::milliseconds(kBound).count());
  require(zmq_setsockopt(in, ZMQ_RCVTIMEO, &bound, sizeof bound) == 0, "ZeroMQ receive timeout");
  const std::vector<std::uint8_t> payload = payload_of(args.number("size", 8), kData);
  blocking_trips(
      args, [&] { return zmq_send_all(out, payload); },
      [&] {
        // Late probes are skipped.
        for (;;) {
          const std::optional<std::uint8_t> first = receive_first(in, msg);
          if (!first) return false;
          if (*first != kProbe) return true;
        }
      });
  zmq_msg_close(&msg);
  wait_for_exit();
  zmq_close(in);
  zmq_close(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_peer(argc, argv,
                  {{"sender", sender}, {"receiver", receiver}, {"rep", rep}, {"req", req}, {"pong", pong}, {"ping", ping}});
}
