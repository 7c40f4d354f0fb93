#include <qurel/links/quic_common/quic_params.hpp>

#include <gtest/gtest.h>

namespace qurel::links::quic {
namespace {

protocol::Parameters settings_of(std::string text) { return protocol::Parameters::owned(std::move(text)); }

template <class T>
std::string error_text(const QResult<T>& r) {
  return r ? "no error" : r.error().message();
}

TEST(AlpnOffer, EveryCellOfTheModeTableOffersItsNamesInOrder) {
  using V = std::vector<std::string>;
  const StreamMode off = StreamMode::Off, on = StreamMode::On, aut = StreamMode::Auto;
  struct Row {
    StreamMode multistream;
    StreamMode mixed_rel;
    V offer;
  };
  const Row rows[] = {
      {off, off, {"qurel", "hq-29"}},
      {off, on, {"qurel-mr"}},
      {off, aut, {"qurel-mr", "qurel", "hq-29"}},
      {on, off, {"qurel-ms"}},
      {on, on, {"qurel-ms-mr"}},
      {on, aut, {"qurel-ms-mr", "qurel-ms"}},
      {aut, off, {"qurel-ms", "qurel", "hq-29"}},
      {aut, on, {"qurel-ms-mr", "qurel-mr"}},
      {aut, aut, {"qurel-ms-mr", "qurel-ms", "qurel-mr", "qurel", "hq-29"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compute_alpn_protocols({row.multistream}, {row.mixed_rel}), row.offer)
        << static_cast<int>(row.multistream) << "/" << static_cast<int>(row.mixed_rel);
  }
}

TEST(AlpnOffer, ModesComeBackFromTheAgreedNameOnly) {
  EXPECT_EQ(modes_from_alpn("qurel-ms-mr"), (AlpnModes{true, true}));
  EXPECT_EQ(modes_from_alpn("qurel-ms"), (AlpnModes{true, false}));
  EXPECT_EQ(modes_from_alpn("qurel-mr"), (AlpnModes{false, true}));
  EXPECT_EQ(modes_from_alpn("qurel"), (AlpnModes{false, false}));
  EXPECT_EQ(modes_from_alpn("hq-29"), (AlpnModes{false, false}));
  EXPECT_EQ(modes_from_alpn("qurel-mr "), std::nullopt);
  EXPECT_EQ(modes_from_alpn("QUREL"), std::nullopt);
  EXPECT_EQ(modes_from_alpn(std::string_view("qurel\0", 6)), std::nullopt);
}

TEST(StreamModeSettings, ExactValuesOrTheRawValueInTheError) {
  EXPECT_EQ(MultiStreamConfig::create(settings_of(""))->mode, StreamMode::Auto);
  EXPECT_EQ(MixedRelConfig::create(settings_of(""))->mode, StreamMode::Off);
  EXPECT_EQ(MultiStreamConfig::create(settings_of("multistream=0"))->mode, StreamMode::Off);
  EXPECT_EQ(MultiStreamConfig::create(settings_of("multistream=1"))->mode, StreamMode::On);
  EXPECT_EQ(MixedRelConfig::create(settings_of("mixed_rel=auto"))->mode, StreamMode::Auto);
  for (const char* bad : {"AUTO", "2", "", "01", " 1"}) {
    EXPECT_EQ(error_text(MultiStreamConfig::create(settings_of(fmt::format("multistream={}", bad)))),
              fmt::format("Invalid multistream config: {}", bad));
  }
  EXPECT_EQ(error_text(MultiStreamConfig::create(settings_of("multistream"))), "Invalid multistream config: ");
  EXPECT_EQ(error_text(MixedRelConfig::create(settings_of("mixed_rel=true"))), "Invalid mixed-reliability config: true");
}

TEST(CwndCap, ComputedAsBytesPerKbpsWithAFloorOf64KiB) {
  struct Row {
    const char* raw;
    std::optional<std::uint64_t> cap;  // nothing: refused
  };
  const Row rows[] = {
      {"1e3", 187'500},   {"1000", 187'500}, {"0.0001", 65'536}, {"350", 65'625},
      {"100", 65'536},    {"349.5", 65'536}, {"+2000", 375'000}, {"1e300", UINT64_MAX},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"1e3x", std::nullopt}, {"-0", std::nullopt},
  };
  for (const Row& row : rows) {
    const QResult<CwndCapConfig> r = CwndCapConfig::create(settings_of(fmt::format("cwnd_cap_kbps={}", row.raw)));
    if (row.cap) {
      ASSERT_TRUE(r.has_value()) << row.raw << ": " << r.error();
      EXPECT_EQ(r->cap_bytes, row.cap) << row.raw;
    } else {
      EXPECT_EQ(error_text(r), fmt::format("Invalid cwnd_cap_kbps config: {}", row.raw));
    }
  }
  EXPECT_EQ(CwndCapConfig::create(settings_of("multistream=1"))->cap_bytes, std::nullopt);
}

TEST(MtuSettings, UnsignedDecimalsWithTheParsersOwnMessages) {
  const QResult<QuicMtuConfig> both = QuicMtuConfig::try_from(settings_of("initial_mtu=+1400;mtu_discovery_interval_secs=60"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->initial_mtu, std::uint16_t{1400});
  EXPECT_EQ(both->mtu_discovery_interval_secs, std::uint64_t{60});
  EXPECT_EQ(QuicMtuConfig::try_from(settings_of(""))->initial_mtu, std::nullopt);
  struct Row {
    const char* config;
    const char* error;
  };
  const Row rows[] = {
      {"initial_mtu=65536",
       "could not parse QUIC endpoint's initial_mtu value `65536`: number too large to fit in target type"},
      {"initial_mtu=", "could not parse QUIC endpoint's initial_mtu value ``: cannot parse integer from empty string"},
      {"initial_mtu=-1", "could not parse QUIC endpoint's initial_mtu value `-1`: invalid digit found in string"},
      {"mtu_discovery_interval_secs=-1",
       "could not parse QUIC endpoint's mtu_discovery_interval_secs value `-1`: invalid digit found in string"},
      {"mtu_discovery_interval_secs=18446744073709551616",
       "could not parse QUIC endpoint's mtu_discovery_interval_secs value `18446744073709551616`: number too large "
       "to fit in target type"},
      // initial_mtu is read first.
      {"mtu_discovery_interval_secs=x;initial_mtu=y",
       "could not parse QUIC endpoint's initial_mtu value `y`: invalid digit found in string"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_text(QuicMtuConfig::try_from(settings_of(row.config))), row.error);
}

TEST(MtuSettings, OnlyAnInitialMtuAbove1200FixesThePacketSize) {
  const EngineSettings defaults;
  const EngineSettings small = QuicTransportConfigurator::configure_mtu(defaults, {1000, 60});
  EXPECT_FALSE(small.fixed_packet_size);
  EXPECT_EQ(small.max_tx_udp_payload_size, defaults.max_tx_udp_payload_size);
  EXPECT_FALSE(QuicTransportConfigurator::configure_mtu(defaults, {1200, std::nullopt}).fixed_packet_size);
  const EngineSettings big = QuicTransportConfigurator::configure_mtu(defaults, {1400, std::nullopt});
  EXPECT_TRUE(big.fixed_packet_size);
  EXPECT_EQ(big.max_tx_udp_payload_size, 1400);
}

}  // namespace
}  // namespace qurel::links::quic
