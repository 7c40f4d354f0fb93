// A subscriber that stops reading, behind a router that forwards a flood to it: only the flood
// feels it. The router (one receive worker, so that every link's reading shares the worker the
// flood's forwarding takes), a flooding client F, a subscriber S of the flood that is stopped
// (SIGSTOP: it reads nothing, as a client on a dead link) and a probe pair B -> A. With drop,
// F's flood runs to its end while S is stopped, only S loses messages and the probes all
// arrive; with block, F is held back until S reads again, the probes all arrive meanwhile, and
// S then gets every message F sent, in order. No link's lease runs out at the router.
#include <gtest/gtest.h>

#include <qurel/test_support/eventually.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace qurel::routing_scenarios {
namespace {

using namespace std::chrono_literals;

// Socket buffers small enough that a flood of a few MiB overflows every buffer on the way
// (the kernel doubles the figure): the router's queue toward S then fills for sure.
constexpr const char* kSmallSockets = "tcp: { so_sndbuf: 65536, so_rcvbuf: 65536 }";
constexpr std::uint64_t kFlood = 512;        // messages of F
constexpr std::uint64_t kFloodSize = 8192;   // 4 MiB in all
constexpr std::uint64_t kProbes = 20;

// A blocked push waits as long as the test may take (a flood held back by the router, the
// router's push toward S).
constexpr const char* kLongBlock = "queue: { congestion_control: { block: { wait_before_close: 60000000 } } }";

NodeConfig client_with(const std::string& router, std::chrono::milliseconds lease) {
  NodeConfig config = client({router});
  config.lease = lease;
  config.tx = kLongBlock;
  config.link = kSmallSockets;
  return config;
}

struct Case {
  const char* cc;
  bool block;
};

// The congestion control in test listings, not the case's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.cc; }

class SlowSubscriber : public Scenario, public ::testing::WithParamInterface<Case> {};

TEST_P(SlowSubscriber, OnlyTheFloodWaitsForItAndTheProbesThroughTheRouterAllArrive) {
  const Case c = GetParam();
  NodeConfig config = router();
  // S, stopped, waits for the router as long as the test takes.
  config.lease = 60s;
  config.tx = kLongBlock;
  config.link = kSmallSockets;
  // The router's trace of its queues shows when a push waits and when one is dropped; its
  // links' debug lines, a lease that ran out.
  NodeProcess* r =
      start("router", config,
            {"QUREL_RUNTIME=(rx: (threads: 1))",
             "SPDLOG_LEVEL=qurel::transport::pipeline=trace,qurel::transport::unicast::universal::link=debug"});
  ASSERT_NE(r, nullptr);
  // A and B keep the scenarios' short lease: the router must go on reading them.
  NodeProcess* a = start("a", client_with(r->locator(), 1s));
  NodeProcess* b = start("b", client_with(r->locator(), 1s));
  NodeProcess* f = start("f", client_with(r->locator(), 60s));
  NodeProcess* s = start("s", client_with(r->locator(), 60s));
  ASSERT_TRUE(a && b && f && s);
  ASSERT_TRUE(a->send("sub probe/**"));
  ASSERT_TRUE(s->send("sub flood/**"));
  ASSERT_TRUE(route_stands(*b, *a, "probe/warm"));
  ASSERT_TRUE(route_stands(*f, *s, "flood/warm"));

  ASSERT_TRUE(s->process().signal(SIGSTOP));
  const std::string flooded = fmt::format("flooded flood/x {}", kFlood);
  ASSERT_TRUE(f->send(fmt::format("flood flood/x {} {} {}", kFlood, kFloodSize, c.cc)));
  if (c.block) {
    // The router's push toward S waits for room that S does not make.
    ASSERT_TRUE(test_support::eventually([&] { return r->log().find("waits for a free batch") != std::string::npos; },
                                         process_harness::kPatience));
  } else {
    // F is never held back: its flood runs to its end while S reads nothing.
    ASSERT_TRUE(f->wait_count(flooded, 1));
  }
  for (std::uint64_t i = 1; i <= kProbes; ++i) {
    ASSERT_TRUE(b->send(fmt::format("pub probe/x {}", i)));
    ASSERT_TRUE(a->wait_samples("probe/x", i)) << "probe " << i;
  }
  if (c.block) {
    // Far more than every buffer between F and S holds: F cannot have finished.
    f->settle(200ms);
    EXPECT_EQ(f->count(flooded), 0u);
  }

  ASSERT_TRUE(s->process().signal(SIGCONT));
  if (c.block) {
    ASSERT_TRUE(f->wait_count(flooded, 1));
    ASSERT_TRUE(s->wait_samples("flood/x", kFlood));
    EXPECT_EQ(numbers(s->samples("flood/x")), one_to(kFlood));
  } else {
    // A blocking put behind the flood on the same queue: what S still gets of the flood is in
    // before it.
    ASSERT_TRUE(f->send("pub flood/end 1"));
    ASSERT_TRUE(s->wait_samples("flood/end", 1));
    const std::vector<std::uint64_t> got = numbers(s->samples("flood/x"));
    EXPECT_LT(got.size(), kFlood);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
    EXPECT_NE(r->log().find("Qurel message dropped because it's over the deadline"), std::string::npos);
  }
  EXPECT_EQ(numbers(a->samples("probe/x")), one_to(kProbes));
  const std::string log = r->log();
  EXPECT_EQ(log.find("expired after"), std::string::npos);
  EXPECT_EQ(log.find("Closing transport"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CongestionControls, SlowSubscriber,
                         ::testing::Values(Case{"drop", false}, Case{"block", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.cc); });

}  // namespace
}  // namespace qurel::routing_scenarios
