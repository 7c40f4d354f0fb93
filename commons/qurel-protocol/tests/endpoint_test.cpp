#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/parameters.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace qurel::protocol;

constexpr std::string_view kShapeError = "Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]";

EndPoint endpoint(std::string_view text) {
  auto e = EndPoint::from_str(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return *e;
}

TEST(EndPoint, SplitsTheTextIntoItsParts) {
  struct Case {
    std::string_view text, protocol, address, metadata, config;
  };
  const Case cases[] = {
      {"tcp/[::]:7447", "tcp", "[::]:7447", "", ""},
      {"tcp/[::]:0", "tcp", "[::]:0", "", ""},
      {"tcp/10.0.0.1:7447?prio=1-7;rel=0#retry_period_init_ms=20", "tcp", "10.0.0.1:7447", "prio=1-7;rel=0",
       "retry_period_init_ms=20"},
      {"unixsock-stream//tmp/q.sock#a=1?b", "unixsock-stream", "/tmp/q.sock", "", "a=1?b"},
      {"udp/h:1#x=1#y", "udp", "h:1", "", "x=1#y"},
      {"udp/h:1?a?b#", "udp", "h:1", "a?b", ""},
  };
  for (const auto& c : cases) {
    const EndPoint e = endpoint(c.text);
    EXPECT_EQ(e.protocol(), c.protocol) << c.text;
    EXPECT_EQ(e.address(), c.address) << c.text;
    EXPECT_EQ(e.metadata().as_str(), c.metadata) << c.text;
    EXPECT_EQ(e.config().as_str(), c.config) << c.text;
    EXPECT_EQ(e.as_str(), c.text);
  }
}

TEST(EndPoint, RefusesTextsOfTheWrongShape) {
  for (std::string_view bad : {"", "tcp", "/a", "tcp/", "tcp/?a=1", "tcp/#a", "t?cp/a", "t#cp/a"}) {
    auto e = EndPoint::from_str(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message(), kShapeError);
  }
}

TEST(EndPoint, KeepsProtocolAddressAndMetadataBelow256Bytes) {
  // 3 + 200 + 52 = 255 bytes of parts: the largest accepted; one more is refused.
  const std::string address(200, 'a');
  const std::string metadata = "k=" + std::string(50, 'v');
  auto largest = EndPoint::create("tcp", address, metadata, std::string(300, 'c'));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  ASSERT_TRUE(EndPoint::from_str(largest->as_str()).has_value());

  auto too_big = EndPoint::create("tcp", address, metadata + "v", "");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().message().starts_with("Endpoint too big: 256 bytes. Max: 255 bytes."));
  EXPECT_EQ(too_big.error().message(), "Endpoint too big: 256 bytes. Max: 255 bytes. ");

  auto parsed = EndPoint::from_str("tcp/" + address + "?" + metadata + "v");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "Endpoint too big: 256 bytes. Max: 255 bytes. ");
}

TEST(EndPoint, CreateJoinsPartsAndRefusesSeparatorsThatMoveThem) {
  auto full = EndPoint::create("tcp", "127.0.0.1:7447", "rel=1", "so_sndbuf=65536");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->as_str(), "tcp/127.0.0.1:7447?rel=1#so_sndbuf=65536");
  EXPECT_EQ(EndPoint::create("tcp", "h:1", "", "a=1")->as_str(), "tcp/h:1#a=1");
  EXPECT_EQ(EndPoint::create("tcp", "h:1", "", "")->as_str(), "tcp/h:1");

  for (auto [p, a, m] : std::vector<std::array<std::string_view, 3>>{
           {"tcp", "h:1?x", ""}, {"tcp", "h#1", ""}, {"tcp", "h:1", "a#b"}, {"", "h:1", ""}, {"tcp", "", ""}}) {
    auto e = EndPoint::create(p, a, m, "");
    ASSERT_FALSE(e.has_value()) << p << "/" << a << "?" << m;
    EXPECT_EQ(e.error().message(), kShapeError);
  }
}

TEST(EndPoint, DisplayHidesPrivateKeysButEqualityUsesTheFullText) {
  const std::string text = "tls/h:1?rel=1#root_ca_certificate=ca.pem;connect_private_key_base64=c2VjcmV0;x=1";
  const EndPoint e = endpoint(text);
  const std::string shown = fmt::format("{}", e);
  EXPECT_EQ(shown, "tls/h:1?rel=1#root_ca_certificate=ca.pem;connect_private_key_base64=***;x=1");
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(e.as_str(), text);
  EXPECT_EQ(e.config().get("connect_private_key_base64"), "c2VjcmV0");

  const EndPoint other = endpoint("tls/h:1?rel=1#root_ca_certificate=ca.pem;connect_private_key_base64=b3RoZXI=;x=1");
  EXPECT_NE(e, other);
  EXPECT_EQ(fmt::format("{}", other), shown);
  const std::unordered_set<EndPoint> set = {e, other, e};
  EXPECT_EQ(set.size(), 2u);
}

TEST(EndPoint, ToLocatorDropsTheConfigAndBack) {
  const EndPoint e = endpoint("quic/h:1?prio=0-7#key=v");
  const Locator l = e.to_locator();
  EXPECT_EQ(l.as_str(), "quic/h:1?prio=0-7");
  EXPECT_EQ(l.metadata().get("prio"), "0-7");
  EXPECT_EQ(l.to_endpoint().as_str(), "quic/h:1?prio=0-7");
  EXPECT_TRUE(l.to_endpoint().config().is_empty());
}

TEST(Locator, ParsesOnlyTextsWithoutConfig) {
  auto l = Locator::from_str("tcp/10.0.0.1:7447?rel=0");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->protocol(), "tcp");
  EXPECT_EQ(l->address(), "10.0.0.1:7447");
  EXPECT_EQ(fmt::format("{}", *l), "tcp/10.0.0.1:7447?rel=0");
  for (std::string_view bad : {"tcp/h:1#a=1", "tcp/h:1?a#", "tcp", "tcp/"}) {
    auto r = Locator::from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "Locators must be of the form <protocol>/<address>[?<metadata>]");
  }
  EXPECT_EQ(Locator::create("udp", "h:1", "")->as_str(), "udp/h:1");
  EXPECT_FALSE(Locator::create("udp", "h:1", "a#b").has_value());
  EXPECT_TRUE(Locator::from_str("tcp/" + std::string(252, 'a'))->as_str().size() == 256);
  EXPECT_FALSE(Locator::from_str("tcp/" + std::string(253, 'a')).has_value());
}

TEST(MetadataMut, InsertReplacesTheKeyAndSortsEntries) {
  Locator l = *Locator::from_str("tcp/10.0.0.1:7447");
  ASSERT_TRUE(l.metadata_mut().insert("rel", "0").has_value());
  ASSERT_TRUE(l.metadata_mut().insert("prio", "0-7").has_value());
  EXPECT_EQ(l.as_str(), "tcp/10.0.0.1:7447?prio=0-7;rel=0");
  ASSERT_TRUE(l.metadata_mut().insert("rel", "1").has_value());
  EXPECT_EQ(l.as_str(), "tcp/10.0.0.1:7447?prio=0-7;rel=1");

  EndPoint e = endpoint("tcp/h:1?z=1;a#cfg=1;");
  ASSERT_TRUE(e.metadata_mut().insert("m", "").has_value());
  EXPECT_EQ(e.as_str(), "tcp/h:1?a;m;z=1#cfg=1;");

  // A failed insert leaves the endpoint as it was.
  const std::string before(e.as_str());
  EXPECT_FALSE(e.metadata_mut().insert("k", "a#b").has_value());
  EXPECT_FALSE(e.metadata_mut().insert("k", std::string(300, 'v')).has_value());
  EXPECT_EQ(e.as_str(), before);
}

TEST(Parameters, GetReturnsTheFirstEntryOfTheKey) {
  const Parameters p = Parameters::from(";a=1;;flag;a=2;b=x=y;;");
  EXPECT_EQ(p.as_str(), ";a=1;;flag;a=2;b=x=y");
  EXPECT_EQ(p.get("a"), "1");
  EXPECT_EQ(p.get("flag"), "");
  EXPECT_EQ(p.get("b"), "x=y");
  EXPECT_EQ(p.get("c"), std::nullopt);
  EXPECT_EQ(p.get("fla"), std::nullopt);

  std::vector<ParameterEntry> entries(p.iter().begin(), p.iter().end());
  EXPECT_EQ(entries, (std::vector<ParameterEntry>{{"a", "1"}, {"flag", ""}, {"a", "2"}, {"b", "x=y"}}));
  EXPECT_TRUE(Parameters::from(";;").is_empty());
  EXPECT_EQ(Parameters::from("").iter().begin(), Parameters::from("").iter().end());
}

TEST(Parameters, ValuesSplitAtBarsAndAreEmptyForAnAbsentKey) {
  const Parameters p = Parameters::from("iface=eth0|wlan0;one=x");
  EXPECT_EQ(p.values("iface"), (std::vector<std::string_view>{"eth0", "wlan0"}));
  EXPECT_EQ(p.values("one"), (std::vector<std::string_view>{"x"}));
  EXPECT_TRUE(p.values("absent").empty());
}

TEST(Parameters, FromIterSkipsEmptyKeysAndWritesBareKeys) {
  const std::vector<ParameterEntry> pairs = {{"b", "2"}, {"", "lost"}, {"flag", ""}, {"a", "1"}};
  EXPECT_EQ(parameters::from_iter(pairs), "b=2;flag;a=1");
  EXPECT_EQ(parameters::from_iter({}), "");
}

TEST(Parameters, ExtendReplacesMergedKeysAndOwnsTheResult) {
  std::string source = "a=1;b=2;c=3";
  Parameters p = Parameters::from(source);
  EXPECT_FALSE(p.is_owned());
  const std::vector<ParameterEntry> extra = {{"b", "20"}, {"d", "4"}};
  p.extend_from_iter(extra);
  source.assign("clobbered");
  EXPECT_TRUE(p.is_owned());
  EXPECT_EQ(p.as_str(), "a=1;c=3;b=20;d=4");

  // Extending an owned list with entries read from that same list.
  Parameters q = Parameters::owned("x=1;y=2");
  const std::vector<ParameterEntry> own(q.iter().begin(), q.iter().end());
  q.extend_from_iter(own);
  EXPECT_EQ(q.as_str(), "x=1;y=2");
  EXPECT_EQ(fmt::format("{}", q.into_owned()), "x=1;y=2");
}

}  // namespace

namespace {

// Texts drawn from the characters that matter to the grammar, with a fixed seed so any
// failure reproduces.
TEST(EndPoint, AnyTextEitherFailsOrReadsBackTheSameParts) {
  constexpr std::string_view kAlphabet = "tcp/?#=;|a:[]";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text(next() % 24, ' ');
    for (char& c : text) {
      c = kAlphabet[next() % kAlphabet.size()];
    }
    auto e = EndPoint::from_str(text);
    if (!e) {
      EXPECT_EQ(e.error().message(), kShapeError) << text;
      continue;
    }
    ++parsed;
    ASSERT_EQ(e->as_str(), text);
    ASSERT_FALSE(e->protocol().empty()) << text;
    ASSERT_FALSE(e->address().empty()) << text;
    ASSERT_EQ(e->protocol().find_first_of("/?#"), std::string_view::npos) << text;
    ASSERT_EQ(e->address().find_first_of("?#"), std::string_view::npos) << text;
    ASSERT_EQ(e->metadata().as_str().find('#'), std::string_view::npos) << text;

    auto rebuilt = EndPoint::create(e->protocol(), e->address(), e->metadata().as_str(), e->config().as_str());
    ASSERT_TRUE(rebuilt.has_value()) << text << ": " << rebuilt.error();
    EXPECT_EQ(rebuilt->protocol(), e->protocol());
    EXPECT_EQ(rebuilt->address(), e->address());
    EXPECT_EQ(rebuilt->metadata(), e->metadata());
    EXPECT_EQ(rebuilt->config(), e->config());

    auto locator = Locator::from_str(e->to_locator().as_str());
    ASSERT_TRUE(locator.has_value()) << text;
    EXPECT_EQ(*locator, e->to_locator());
  }
  // The alphabet must exercise the accepting paths too, or the checks above prove nothing.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
