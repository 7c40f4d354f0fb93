// Radio metrics: the parsers on the tools' formats, running a tool within its limit (the
// stand-in tools of the network test support first in PATH), and the collector over a fixture
// wireless table.
#include <velko/network/rf_metrics.hpp>

#include <velko/core/json_write.hpp>

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rf_metrics_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rf = velko::network::rf_metrics;
using qurel::test_support::ScopedEnv;
using velko::network::CellularMetrics;
using velko::network::GnssFix;
using velko::network::RfCollector;
using velko::network::RfSnapshot;
using velko::network::WifiMetrics;

const std::string kTools = VELKO_FAKE_RADIO_TOOLS;
const std::string kWireless = std::string(VELKO_RADIO_FIXTURES) + "/wireless";

std::string json_text(const nlohmann::json& value) { return velko::core::json::write(value).value(); }


// Stand-in tools first in PATH, a scratch directory for their run log and pid file.
class RadioTools : public ::testing::Test {
 protected:
  RadioTools() {
    std::string dir_template = (std::filesystem::temp_directory_path() / "velko-radio-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp " + dir_template);
    scratch_ = dir_template;
    log_.emplace("FAKE_RADIO_LOG", scratch_ / "runs");
    pid_.emplace("FAKE_RADIO_PID", scratch_ / "pid");
  }
  ~RadioTools() override {
    path_.reset();
    std::filesystem::remove_all(scratch_);
  }

  // PATH: the given behaviours' directories, then the system's for the scripts' own commands.
  void use(std::initializer_list<const char*> behaviours) {
    std::string path;
    for (const char* behaviour : behaviours) path += kTools + "/" + behaviour + ":";
    path_.reset();
    path_.emplace("PATH", path + "/usr/bin:/bin");
  }
  // PATH with no program at all.
  void use_nothing() {
    std::filesystem::create_directory(scratch_ / "empty");
    path_.reset();
    path_.emplace("PATH", (scratch_ / "empty").string());
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream file(scratch_ / "runs");
    for (std::string line; std::getline(file, line);) out.push_back(line);
    return out;
  }

  // The pid a slow tool wrote, once it has written it.
  std::optional<pid_t> written_pid() const {
    std::ifstream file(scratch_ / "pid");
    pid_t pid = 0;
    if (file >> pid) return pid;
    return std::nullopt;
  }

  std::optional<std::string> run(std::vector<std::string> argv) { return rt_.block_on(rf::run(std::move(argv))); }

  qurel::link_test::TestRuntime rt_;
  std::filesystem::path scratch_;

 private:
  std::optional<ScopedEnv> log_;
  std::optional<ScopedEnv> pid_;
  std::optional<ScopedEnv> path_;
};

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RadioParsers, WirelessTableGivesEachInterfaceInOrder) {
  EXPECT_EQ(rf::read_proc_net_wireless(kWireless),
            (std::vector<rf::WirelessEntry>{{.iface = "wlan0", .link_quality = 70, .signal_level = -40},
                                            {.iface = "wlp2s0", .signal_level = -61},
                                            {.iface = "wwan9"}}));
  EXPECT_TRUE(rf::read_proc_net_wireless(kWireless + ".missing").empty());
}

TEST(RadioParsers, IwLinkOutput) {
  struct Row {
    const char* name;
    WifiMetrics before;
    std::string text;
    WifiMetrics expected;
  };
  const std::vector<Row> rows = {
      {"an associated interface",
       {.iface = "wlan0"},
       "Connected to a4:2b:b0:11:22:33 (on wlan0)\n\tSSID: velko lab \n\tfreq: 5180.0\n"
       "\tsignal: -41 dBm\n\ttx bitrate: 866.7 MBit/s VHT-MCS 9\r\n",
       {.iface = "wlan0", .bssid = "a4:2b:b0:11:22:33", .ssid = "velko lab", .freq_mhz = 5180, .tx_bitrate_mbps = 866.7}},
      {"later lines overwrite; a value that does not parse is absent",
       {.iface = "wlan0"},
       "Connected to a4:2b:b0:11:22:33\nConnected to\nfreq: 2412\nfreq: 5 GHz\ntx bitrate: 54\ntx bitrate: fast\nSSID:\n",
       {.iface = "wlan0", .bssid = "a4:2b:b0:11:22:33", .ssid = ""}},
      {"short and other lines change nothing",
       {.iface = "wlan0", .bssid = "kept", .freq_mhz = 1},
       "SSID\nfreq\nNot connected.\n",
       {.iface = "wlan0", .bssid = "kept", .freq_mhz = 1}},
  };
  for (const Row& row : rows) {
    WifiMetrics wifi = row.before;
    rf::parse_iw_link(row.text, wifi);
    EXPECT_EQ(wifi, row.expected) << row.name;
  }
}

TEST(RadioParsers, ModemSignalPrefers5gThenLte) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<CellularMetrics> expected;
  };
  const std::vector<Row> rows = {
      {"5G all unknown: LTE",
       R"({"modem":{"signal":{"5g":{"rsrp":"--","rsrq":"--","snr":"--","rssi":"--"},)"
       R"("lte":{"rsrp":"-95.5","rsrq":"-11","snr":"8.4","rssi":"--"}}}})",
       CellularMetrics{.tech = "lte", .rsrp_dbm = -95.5, .rsrq_db = -11, .snr_db = 8.4}},
      {"one 5G reading is enough", R"({"modem":{"signal":{"5g":{"snr":"12.5"},"lte":{"rsrp":"-90"}}}})",
       CellularMetrics{.tech = "5gnr", .snr_db = 12.5}},
      {"numbers that are not strings do not count", R"({"modem":{"signal":{"lte":{"rsrp":-90,"rsrq":null}}}})",
       std::nullopt},
      {"no readings", R"({"modem":{"signal":{"refresh":{"rate":"10"}}}})", std::nullopt},
      {"no signal", R"({"modem":{"generic":{}}})", std::nullopt},
      {"not JSON", "error: couldn't find modem", std::nullopt},
      {"not an object", R"(["modem"])", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(rf::parse_mmcli_signal(row.text), row.expected) << row.name;
}

TEST(RadioParsers, ModemLocationNeedsTwoFiniteCoordinatesNotBothZero) {
  struct Row {
    const char* name;
    const char* gps;
    std::optional<GnssFix> expected;
  };
  const std::vector<Row> rows = {
      {"a fix", R"({"latitude":"52.52","longitude":"-13.405","altitude":"34.0"})",
       GnssFix{.lat = 52.52, .lon = -13.405, .alt_m = 34.0}},
      {"altitude unknown", R"({"latitude":"1.5","longitude":"0","altitude":"--"})", GnssFix{.lat = 1.5, .lon = 0}},
      {"both zero: no fix", R"({"latitude":"0","longitude":"0.0","altitude":"12"})", std::nullopt},
      {"unknown latitude", R"({"latitude":"--","longitude":"13.4"})", std::nullopt},
      {"coordinates as numbers", R"({"latitude":52.5,"longitude":13.4})", std::nullopt},
      {"not finite", R"({"latitude":"inf","longitude":"13.4"})", std::nullopt},
      {"missing longitude", R"({"latitude":"52.5"})", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::string text = std::string(R"({"modem":{"location":{"gps":)") + row.gps + "}}}";
    EXPECT_EQ(rf::parse_mmcli_location(text), row.expected) << row.name;
  }
  EXPECT_EQ(rf::parse_mmcli_location(R"({"modem":{"location":{}}})"), std::nullopt);
}

TEST(RadioParsers, ModemNumbersAreStringsThatParse) {
  const nlohmann::json object = {{"a", "-3.25"}, {"b", "--"}, {"c", 7}, {"d", ""}, {"e", "1e3"}, {"f", "+2"}};
  EXPECT_EQ(rf::mm_num(object, "a"), -3.25);
  EXPECT_EQ(rf::mm_num(object, "b"), std::nullopt);
  EXPECT_EQ(rf::mm_num(object, "c"), std::nullopt);
  EXPECT_EQ(rf::mm_num(object, "d"), std::nullopt);
  EXPECT_EQ(rf::mm_num(object, "e"), 1000.0);
  EXPECT_EQ(rf::mm_num(object, "f"), 2.0);
  EXPECT_EQ(rf::mm_num(object, "missing"), std::nullopt);
  EXPECT_EQ(rf::mm_num(nlohmann::json::array(), "a"), std::nullopt);
}

TEST(RadioParsers, SnapshotJsonSortsMembersAndLeavesAbsentOnesOut) {
  EXPECT_EQ(json_text(RfSnapshot{}), R"({"wifi":[]})");
  const RfSnapshot full{
      .wifi = {WifiMetrics{.iface = "wlan0",
                           .rssi_dbm = -40,
                           .link_quality = 70,
                           .bssid = "a4:2b:b0:11:22:33",
                           .ssid = "lab",
                           .freq_mhz = 5180,
                           .tx_bitrate_mbps = 866.7},
               WifiMetrics{.iface = "wlan1"}},
      .cellular = CellularMetrics{.tech = "lte", .rsrp_dbm = -95.5, .rssi_dbm = -65},
      .gnss = GnssFix{.lat = 52.5, .lon = 13.25}};
  EXPECT_EQ(json_text(full),
            R"({"cellular":{"rsrp_dbm":-95.5,"rssi_dbm":-65.0,"tech":"lte"},"gnss":{"lat":52.5,"lon":13.25},)"
            R"("wifi":[{"bssid":"a4:2b:b0:11:22:33","freq_mhz":5180,"iface":"wlan0","link_quality":70.0,)"
            R"("rssi_dbm":-40.0,"ssid":"lab","tx_bitrate_mbps":866.7},{"iface":"wlan1"}]})");
}

TEST_F(RadioTools, RunGivesTheOutputOfAToolThatSucceeds) {
  use({"working"});
  const auto output = run({"iw", "dev", "wlan0 ; touch pwned", "link"});
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->starts_with("Connected to a4:2b:b0:11:22:33 (on wlan0 ; touch pwned)\n"))
      << "the interface reached the tool as one argument: " << *output;
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(runs(), std::vector<std::string>{"iw dev wlan0 ; touch pwned link"});
}

TEST_F(RadioTools, RunGivesNothingForAFailingGarbledOrMissingTool) {
  struct Row {
    const char* name;
    const char* behaviour;
    std::vector<std::string> argv;
  };
  const std::vector<Row> rows = {
      {"a non-zero exit, after some output", "failing", {"iw", "dev", "wlan0", "link"}},
      {"output that is not UTF-8", "garbled", {"iw", "dev", "wlan0", "link"}},
      {"a program that is not there", "working", {"velko-no-such-tool"}},
      {"an empty argv", "working", {}},
  };
  for (const Row& row : rows) {
    use({row.behaviour});
    EXPECT_EQ(run(row.argv), std::nullopt) << row.name;
  }
}

TEST_F(RadioTools, RunKillsAToolStillRunningAtTheLimit) {
  for (const char* behaviour : {"slow", "closing"}) {
    SCOPED_TRACE(behaviour);
    std::filesystem::remove(scratch_ / "pid");
    use({behaviour});
    EXPECT_EQ(run({"iw", "dev", "wlan0", "link"}), std::nullopt);
    const std::optional<pid_t> pid = written_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_FALSE(process_exists(*pid)) << "killed and reaped before run returned";
  }
}

TEST_F(RadioTools, RunAbandonedKillsTheTool) {
  use({"slow"});
  const bool abandoned = rt_.block_on([this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const auto started = [this]() -> asio::awaitable<void> {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      while (!written_pid()) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    std::vector<std::string> argv{"iw", "dev", "wlan0", "link"};
    const auto first = co_await (rf::run(std::move(argv)) || started());
    co_return first.index() == 1;
  }());
  ASSERT_TRUE(abandoned) << "the tool started and wrote its pid before the limit";
  EXPECT_FALSE(process_exists(*written_pid()));
}

TEST_F(RadioTools, CollectorReadsTableIwAndModemInTheToolsOrder) {
  use({"working"});
  RfCollector collector = rt_.block_on(RfCollector::create(kWireless));
  EXPECT_EQ(collector.modem_index(), "3");
  const RfSnapshot snapshot = rt_.block_on(collector.collect());
  EXPECT_EQ(json_text(snapshot),
            R"({"cellular":{"rsrp_dbm":-95.5,"rsrq_db":-11.0,"snr_db":8.4,"tech":"lte"},)"
            R"("gnss":{"alt_m":34.0,"lat":52.52,"lon":-13.405},"wifi":[)"
            R"({"bssid":"a4:2b:b0:11:22:33","freq_mhz":5180,"iface":"wlan0","link_quality":70.0,"rssi_dbm":-40.0,)"
            R"("ssid":"velko lab","tx_bitrate_mbps":866.7},)"
            R"({"bssid":"a4:2b:b0:11:22:33","freq_mhz":5180,"iface":"wlp2s0","rssi_dbm":-61.0,)"
            R"("ssid":"velko lab","tx_bitrate_mbps":866.7},)"
            R"({"bssid":"a4:2b:b0:11:22:33","freq_mhz":5180,"iface":"wwan9","ssid":"velko lab","tx_bitrate_mbps":866.7}]})");
  EXPECT_EQ(runs(), (std::vector<std::string>{"mmcli -L -J", "mmcli -m 3 --signal-setup=10",
                                               "mmcli -m 3 --location-enable-gps-raw", "iw dev wlan0 link",
                                               "iw dev wlp2s0 link", "iw dev wwan9 link", "mmcli -m 3 --signal-get -J",
                                               "mmcli -m 3 --location-get -J"}));
}

TEST_F(RadioTools, FirstFailingIwIsNeverRunAgain) {
  use({"failing", "working"});
  RfCollector collector = rt_.block_on(RfCollector::create(kWireless));
  for (int collection = 0; collection < 2; ++collection) {
    const RfSnapshot snapshot = rt_.block_on(collector.collect());
    ASSERT_EQ(snapshot.wifi.size(), 3u);
    EXPECT_EQ(snapshot.wifi[0], (WifiMetrics{.iface = "wlan0", .rssi_dbm = -40, .link_quality = 70}))
        << "the table's readings stay";
    EXPECT_TRUE(snapshot.cellular.has_value());
  }
  EXPECT_FALSE(collector.iw_usable());
  std::size_t iw_runs = 0;
  for (const std::string& line : runs()) iw_runs += line.starts_with("iw ");
  EXPECT_EQ(iw_runs, 1u);
}

TEST_F(RadioTools, NoTableAndNoToolsGiveAnEmptySnapshot) {
  use_nothing();
  RfCollector collector = rt_.block_on(RfCollector::create(kWireless + ".missing"));
  EXPECT_EQ(collector.modem_index(), std::nullopt);
  EXPECT_EQ(json_text(rt_.block_on(collector.collect())), R"({"wifi":[]})");
}

}  // namespace
}  // namespace rf_metrics_test
