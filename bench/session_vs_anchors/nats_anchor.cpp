// bench-anchor-nats: NATS through its server (started by the driver on 127.0.0.1), the broker a
// user would pick instead, one side per process (peer.hpp has the arguments and the lines it
// prints). Every role takes connect=<nats URL>. Roles:
//   receiver                 an asynchronous subscriber on bench.data with its pending limits
//                            off; a dropped message or a slow-consumer event fails the run
//   sender size=N ms=T       publishes on bench.data for T ms
//   responder                answers each request on bench.req from its message callback
//   requester size=N         natsConnection_Request round trips, one in flight
//   pong                     publishes on bench.pong whatever arrives on bench.ping, from the
//                            message callback
//   ping size=N              publishes on bench.ping; the callback of its subscriber on
//                            bench.pong takes the time and publishes the next
// The round-trip roles send as soon as they publish (natsOptions_SetSendAsap), as a user who
// cares for latency would; the throughput roles keep the library's buffering.
#include "peer.hpp"

#include <nats/nats.h>

#include <memory>

namespace {

using namespace qurel::bench;
using namespace qurel::bench::peer;
using namespace std::chrono_literals;

constexpr std::uint8_t kProbe = 'P';

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(fmt::format("{}: {}", what, natsStatus_GetText(status)));
}

// Asynchronous errors (a slow consumer) and disconnections, counted.
struct Trouble {
  std::atomic<int> errors{0};
  std::atomic<int> disconnects{0};
};

void on_error(natsConnection*, natsSubscription*, natsStatus, void* closure) {
  static_cast<Trouble*>(closure)->errors.fetch_add(1);
}

void on_disconnect(natsConnection*, void* closure) { static_cast<Trouble*>(closure)->disconnects.fetch_add(1); }

class Connection {
 public:
  Connection(const Args& args, bool send_asap) {
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "NATS options");
    const std::string url = args.text("connect");
    natsStatus status = natsOptions_SetURL(options, url.c_str());
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, false);
    if (status == NATS_OK) status = natsOptions_SetSendAsap(options, send_asap);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_error, &trouble_);
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, on_disconnect, &trouble_);
    if (status == NATS_OK) status = natsConnection_Connect(&conn_, options);
    natsOptions_Destroy(options);
    check(status, "NATS connect");
  }
  ~Connection() {
    for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* get() const { return conn_; }
  // Subscribes `handler` (pending limits off) and flushes, so the server has the interest.
  natsSubscription* subscribe(const char* subject, natsMsgHandler handler, void* closure) {
    natsSubscription* sub = nullptr;
    check(natsConnection_Subscribe(&sub, conn_, subject, handler, closure), "NATS subscribe");
    subs_.push_back(sub);
    check(natsSubscription_SetPendingLimits(sub, -1, -1), "NATS pending limits");
    check(natsConnection_FlushTimeout(conn_, std::chrono::milliseconds(kBound).count()), "NATS flush");
    return sub;
  }
  bool publish(const char* subject, const std::vector<std::uint8_t>& bytes) const {
    return natsConnection_Publish(conn_, subject, bytes.data(), static_cast<int>(bytes.size())) == NATS_OK;
  }
  // Why the run cannot count: an error, a disconnection, or messages the subscription dropped.
  std::optional<std::string> trouble(natsSubscription* sub) const {
    std::int64_t dropped = 0;
    if (sub != nullptr) (void)natsSubscription_GetDropped(sub, &dropped);
    if (trouble_.errors.load() == 0 && trouble_.disconnects.load() == 0 && dropped == 0) return std::nullopt;
    return fmt::format("{} asynchronous errors (slow consumer), {} disconnections, {} dropped", trouble_.errors.load(),
                       trouble_.disconnects.load(), dropped);
  }

 private:
  natsConnection* conn_ = nullptr;
  std::vector<natsSubscription*> subs_;
  Trouble trouble_;
};

std::uint8_t first_of(natsMsg* msg) {
  return natsMsg_GetDataLength(msg) > 0 ? static_cast<std::uint8_t>(natsMsg_GetData(msg)[0]) : 0;
}

int receiver(const Args& args) {
  Connection conn(args, false);
  Meter meter;
  natsSubscription* sub = conn.subscribe(
      "bench.data",
      [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        static_cast<Meter*>(closure)->add(1, first_of(msg));
        natsMsg_Destroy(msg);
      },
      &meter);
  say("ready -");
  (void)meter.wait();
  if (auto trouble = conn.trouble(sub)) {
    say("error {}", *trouble);
  } else {
    meter.report();
  }
  wait_for_exit();
  return 0;
}

int sender(const Args& args) {
  Connection conn(args, false);
  say("ready -");
  const std::size_t size = args.number("size", 8);
  const std::vector<std::uint8_t> data = payload_of(size, kData);
  const std::vector<std::uint8_t> last = payload_of(size, kLast);
  send_for(std::chrono::milliseconds(args.number("ms", 2000)),
           [&](std::uint8_t first) { return conn.publish("bench.data", first == kLast ? last : data); });
  check(natsConnection_FlushTimeout(conn.get(), std::chrono::milliseconds(kBound).count()), "NATS flush");
  wait_for_exit();
  if (auto trouble = conn.trouble(nullptr)) say("error {}", *trouble);
  return 0;
}

int responder(const Args& args) {
  Connection conn(args, true);
  conn.subscribe(
      "bench.req",
      [](natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
        (void)natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
      },
      nullptr);
  say("ready -");
  wait_for_exit();
  return 0;
}

int requester(const Args& args) {
  Connection conn(args, true);
  say("ready -");
  const std::vector<std::uint8_t> request = payload_of(args.number("size", 8), kData);
  const auto ask = [&] {
    natsMsg* reply = nullptr;
    const natsStatus status = natsConnection_Request(&reply, conn.get(), "bench.req", request.data(),
                                                     static_cast<int>(request.size()),
                                                     std::chrono::milliseconds(kBound).count());
    const bool whole = status == NATS_OK && natsMsg_GetDataLength(reply) == static_cast<int>(request.size());
    natsMsg_Destroy(reply);
    return whole;
  };
  // The responder's interest may reach the server after this connection: ask until one answers.
  const auto deadline = Clock::now() + kBound;
  while (!ask()) require_before(deadline, "no responder answered within the bound");
  blocking_trips(args, ask, [] { return true; });
  wait_for_exit();
  return 0;
}

int pong(const Args& args) {
  Connection conn(args, true);
  conn.subscribe(
      "bench.ping",
      [](natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
        (void)natsConnection_Publish(nc, "bench.pong", natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
      },
      nullptr);
  say("ready -");
  wait_for_exit();
  return 0;
}

// What ping's subscription callback reaches.
struct Pinger {
  Completions probes;
  std::atomic<PingLoop*> loop{nullptr};
};

int ping(const Args& args) {
  Connection conn(args, true);
  Pinger pinger;
  conn.subscribe(
      "bench.pong",
      [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* p = static_cast<Pinger*>(closure);
        const std::uint8_t first = first_of(msg);
        natsMsg_Destroy(msg);
        if (first == kProbe) {
          p->probes.add();
        } else if (PingLoop* loop = p->loop.load(std::memory_order_acquire)) {
          loop->on_reply();
        }
      },
      &pinger);
  say("ready -");
  // Both interests stand at the server once a probe comes back.
  const std::vector<std::uint8_t> probe = payload_of(8, kProbe);
  const auto deadline = Clock::now() + kBound;
  do {
    require_before(deadline, "no probe came back within the bound");
    (void)conn.publish("bench.ping", probe);
  } while (!pinger.probes.wait_for(1, 50ms));
  const std::vector<std::uint8_t> payload = payload_of(args.number("size", 8), kData);
  PingLoop loop(args, [&] { return conn.publish("bench.ping", payload); });
  pinger.loop.store(&loop, std::memory_order_release);
  loop.start();
  const bool ended = loop.wait();
  pinger.loop.store(nullptr, std::memory_order_release);
  if (ended) loop.report();
  wait_for_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_peer(argc, argv,
                              {{"receiver", receiver},
                               {"sender", sender},
                               {"responder", responder},
                               {"requester", requester},
                               {"pong", pong},
                               {"ping", ping}});
  nats_Close();
  return status;
}
