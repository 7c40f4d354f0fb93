// Radio metrics of a robot's system telemetry: each Wi-Fi interface's readings from the
// kernel's wireless table and the `iw` tool, and the cellular signal and GPS position from the
// modem manager's `mmcli` tool. Every reading is optional: a missing, failing, slow or garbled
// tool, interface, modem or value leaves its member out and never fails a collection.
// The tools are run by name through PATH, without a shell, each bounded by 2 s (a child still
// running at the limit is killed and reaped); their output is only parsed as data.
// Thread safety: the free functions from any thread; a collector is used by one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::network {

// One wireless interface.
struct WifiMetrics {
  std::string iface;
  // From the wireless table: signal level and link quality.
  std::optional<double> rssi_dbm{};
  std::optional<double> link_quality{};
  // From `iw dev <iface> link`.
  std::optional<std::string> bssid{};
  std::optional<std::string> ssid{};
  std::optional<std::uint32_t> freq_mhz{};
  std::optional<double> tx_bitrate_mbps{};

  friend bool operator==(const WifiMetrics&, const WifiMetrics&) = default;
};

struct CellularMetrics {
  // "5gnr" or "lte".
  std::string tech;
  std::optional<double> rsrp_dbm{};
  std::optional<double> rsrq_db{};
  std::optional<double> snr_db{};
  std::optional<double> rssi_dbm{};

  friend bool operator==(const CellularMetrics&, const CellularMetrics&) = default;
};

struct GnssFix {
  double lat = 0;
  double lon = 0;
  std::optional<double> alt_m{};

  friend bool operator==(const GnssFix&, const GnssFix&) = default;
};

struct RfSnapshot {
  // One per interface of the wireless table, in table order.
  std::vector<WifiMetrics> wifi;
  std::optional<CellularMetrics> cellular{};
  std::optional<GnssFix> gnss{};

  friend bool operator==(const RfSnapshot&, const RfSnapshot&) = default;
};

// JSON objects with their members in ascending order of name; absent optionals are left out
// ("wifi" is always there).
void to_json(nlohmann::json& out, const WifiMetrics& wifi);
void to_json(nlohmann::json& out, const CellularMetrics& cellular);
void to_json(nlohmann::json& out, const GnssFix& fix);
void to_json(nlohmann::json& out, const RfSnapshot& snapshot);

namespace rf_metrics {

inline constexpr std::chrono::seconds COMMAND_LIMIT{2};
inline constexpr std::string_view WIRELESS_TABLE = "/proc/net/wireless";

// Runs the program argv[0], found through PATH, with the rest of argv as its arguments; its
// standard input and error are /dev/null. Returns its standard output when it exits with status
// 0 within 2 s and the output is valid UTF-8 (at most 1 MiB); anything else (no program, an
// empty argv, another status, the limit, invalid or oversized output) gives nothing. A child
// still running at the limit is killed (SIGKILL) and reaped before this returns.
// Runs on the caller's executor. Cancellation: terminal; the child is killed and reaped.
boost::asio::awaitable<std::optional<std::string>> run(std::vector<std::string> argv);

// One line of the wireless table.
struct WirelessEntry {
  std::string iface;
  std::optional<double> link_quality{};
  std::optional<double> signal_level{};

  friend bool operator==(const WirelessEntry&, const WirelessEntry&) = default;
};

// The interfaces of the kernel's wireless table at `path`, in table order (its two header lines
// skipped); empty when it cannot be read. A value that does not parse is absent.
std::vector<WirelessEntry> read_proc_net_wireless(const std::string& path = std::string(WIRELESS_TABLE));

// Fills the bssid, ssid, frequency and transmit bitrate of `wifi` from the output of
// `iw dev <iface> link`; a later line overwrites an earlier one, and a line whose value does
// not parse makes that value absent.
void parse_iw_link(std::string_view text, WifiMetrics& wifi);

// The cellular readings of `mmcli -m <index> --signal-get -J`: the 5G ones when at least one
// of them is a number, else the LTE ones, else nothing.
std::optional<CellularMetrics> parse_mmcli_signal(std::string_view text);

// The GPS fix of `mmcli -m <index> --location-get -J`: nothing unless latitude and longitude
// are both finite numbers, not both exactly 0.
std::optional<GnssFix> parse_mmcli_location(std::string_view text);

// The member `name` of `object`, which the modem tool writes as a JSON string holding a number
// ("--" when unknown); nothing when it is missing, not a string or not a number.
std::optional<double> mm_num(const nlohmann::json& object, std::string_view name);

// The index of the first modem `mmcli -L -J` lists (the text after the last "/" of its object
// path), or nothing. Runs on the caller's executor; cancellation as for run().
boost::asio::awaitable<std::optional<std::string>> first_modem_index();

}  // namespace rf_metrics

class RfCollector {
 public:
  // Finds the first modem and, when there is one, asks it to refresh its signal readings every
  // 10 s and to report raw GPS positions (their results ignored). `wireless_table` is the
  // kernel's table, read at every collection. Never fails. Cancellation as for rf_metrics::run.
  static boost::asio::awaitable<RfCollector> create(std::string wireless_table = std::string(rf_metrics::WIRELESS_TABLE));

  // One reading of every interface of the wireless table (with `iw`'s details until the first
  // time `iw` gives nothing, after which it is never run again) and of the modem found at
  // creation. Up to 2 s per command. Cancellation as for rf_metrics::run.
  boost::asio::awaitable<RfSnapshot> collect();

  const std::optional<std::string>& modem_index() const { return modem_index_; }
  bool iw_usable() const { return iw_usable_; }

 private:
  RfCollector(std::string wireless_table, std::optional<std::string> modem_index)
      : wireless_table_(std::move(wireless_table)), modem_index_(std::move(modem_index)) {}

  // Constant after creation.
  std::string wireless_table_;
  std::optional<std::string> modem_index_;
  // Goes from true to false only.
  bool iw_usable_ = true;
};

}  // namespace velko::network
