// The headers other layers include stay free of nlohmann's full header, the QUIC and TLS
// libraries, OpenSSL and libsodium: including them must not pull those in.
#include <velko/network/brain_control.hpp>
#include <velko/network/brain_l1.hpp>
#include <velko/network/brain_crypto.hpp>
#include <velko/network/egress_audit.hpp>
#include <velko/network/frame_telemetry.hpp>
#include <velko/network/gcc.hpp>
#include <velko/network/incident_windows.hpp>
#include <velko/network/internal/brain_crypto.hpp>
#include <velko/network/internal/network_signals_testing.hpp>
#include <velko/network/internal/state_entities.hpp>
#include <velko/network/kernel_tcp_stats.hpp>
#include <velko/network/levers.hpp>
#include <velko/network/network_forecast.hpp>
#include <velko/network/network_state.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/network_state_observer.hpp>
#include <velko/network/network_state_subscribers.hpp>
#include <velko/network/quic_bw.hpp>
#include <velko/network/quic_stats.hpp>
#include <velko/network/rf_metrics.hpp>
#include <velko/network/snapshot_watch.hpp>
#include <velko/network/state.hpp>
#include <velko/network/stats_driver.hpp>
#include <velko/network/tcp_stats.hpp>
#include <velko/network/transport_snapshot.hpp>

// What the headers above must stay free of.
#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the network adaptation's public headers", nlohmann_json | ngtcp2 | gnutls | openssl | sodium);

#include <gtest/gtest.h>

namespace {

TEST(NetworkPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::network::rtt_from_us(1'500'001), std::chrono::nanoseconds(1'500'001'000));
  EXPECT_EQ(velko::network::rtt_from_us(UINT64_MAX), std::chrono::nanoseconds::max());
}

}  // namespace
