#include <velko/network/rf_metrics.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/protocol/utf8.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <variant>

extern char** environ;

namespace velko::network {

namespace detail::rf_metrics {

namespace asio = boost::asio;

// Output beyond this is not a reading of these tools; the child is killed instead of read on.
constexpr std::size_t kMaxOutput = 1 << 20;

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first whitespace-separated word of `text`, empty when there is none.
std::string_view first_word(std::string_view text) {
  text = trim(text);
  return text.substr(0, text.find_first_of(kSpace));
}

// A decimal number that is the whole of `text` (an optional leading "+" allowed).
std::optional<double> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Truncated toward zero, saturating at the bounds (a NaN is 0).
std::uint32_t to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class T>
void put_optional(nlohmann::json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

// A spawned child: killed and reaped when it was not reaped by the time this goes, whether the
// wait ended at the limit, by cancellation or by an exception.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    // Returns at once: a killed child exits without running anything more.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // The exit status once the child has ended, without blocking.
  std::optional<int> try_reap() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      return done == pid_ ? status : -1;
    }
    return std::nullopt;
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

struct SpawnParts {
  SpawnParts() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnParts() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Starts argv[0] with its standard output on `out_fd`; the child's pid, or nothing.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, int out_fd) {
  SpawnParts parts;
  ::posix_spawn_file_actions_addopen(&parts.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&parts.actions, out_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&parts.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The tools start with no signal blocked and SIGPIPE at its default, whatever this thread has.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&parts.attributes, &none);
  ::posix_spawnattr_setsigdefault(&parts.attributes, &pipe);
  ::posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0].c_str(), &parts.actions, &parts.attributes, args.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace detail::rf_metrics

using namespace detail::rf_metrics;

void to_json(nlohmann::json& out, const WifiMetrics& wifi) {
  out = nlohmann::json::object();
  put_optional(out, "bssid", wifi.bssid);
  put_optional(out, "freq_mhz", wifi.freq_mhz);
  out["iface"] = wifi.iface;
  put_optional(out, "link_quality", wifi.link_quality);
  put_optional(out, "rssi_dbm", wifi.rssi_dbm);
  put_optional(out, "ssid", wifi.ssid);
  put_optional(out, "tx_bitrate_mbps", wifi.tx_bitrate_mbps);
}

void to_json(nlohmann::json& out, const CellularMetrics& cellular) {
  out = nlohmann::json::object();
  put_optional(out, "rsrp_dbm", cellular.rsrp_dbm);
  put_optional(out, "rsrq_db", cellular.rsrq_db);
  put_optional(out, "rssi_dbm", cellular.rssi_dbm);
  put_optional(out, "snr_db", cellular.snr_db);
  out["tech"] = cellular.tech;
}

void to_json(nlohmann::json& out, const GnssFix& fix) {
  out = nlohmann::json::object();
  put_optional(out, "alt_m", fix.alt_m);
  out["lat"] = fix.lat;
  out["lon"] = fix.lon;
}

void to_json(nlohmann::json& out, const RfSnapshot& snapshot) {
  out = nlohmann::json::object();
  put_optional(out, "cellular", snapshot.cellular);
  put_optional(out, "gnss", snapshot.gnss);
  out["wifi"] = snapshot.wifi;
}

namespace rf_metrics {

asio::awaitable<std::optional<std::string>> run(std::vector<std::string> argv) {
  using namespace asio::experimental::awaitable_operators;
  if (argv.empty() || argv[0].empty()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + COMMAND_LIMIT;
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) co_return std::nullopt;
  const std::optional<pid_t> pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    co_return std::nullopt;
  }
  // Declared before the pipe so that the pipe is closed first: a child blocked writing then
  // ends on its own even before the kill.
  Child child(*pid);
  asio::posix::stream_descriptor out(executor, fds[0]);
  asio::steady_timer limit(executor, deadline);

  std::string output;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto read = co_await (out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) co_return std::nullopt;  // the limit: the child is killed on the way out
    const auto [ec, n] = std::get<0>(read);
    output.append(chunk.data(), n);
    if (output.size() > kMaxOutput) co_return std::nullopt;
    if (ec == asio::error::eof) break;
    // A failed read, or the wait abandoned (cancellation): the child is killed on the way out.
    if (ec) co_return std::nullopt;
  }
  out.close();

  // End of output is not the end of the child: its exit is awaited with the same deadline.
  constexpr std::chrono::milliseconds kPoll{5};
  std::optional<int> status = child.try_reap();
  while (!status) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    limit.expires_at(std::min(deadline, now + kPoll));
    const auto [ec] = co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    status = child.try_reap();
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return std::nullopt;
  if (!qurel::protocol::is_valid_utf8(output)) co_return std::nullopt;
  co_return output;
}

std::vector<WirelessEntry> read_proc_net_wireless(const std::string& path) {
  std::ifstream file(path);
  std::vector<WirelessEntry> entries;
  if (!file) return entries;
  std::string line;
  for (int header = 0; header < 2 && std::getline(file, line); ++header) {
  }
  const auto value_of = [](std::string_view word) {
    while (word.ends_with('.')) word.remove_suffix(1);
    return number(word);
  };
  while (std::getline(file, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    WirelessEntry entry{.iface = std::string(trim(std::string_view(line).substr(0, colon)))};
    std::istringstream rest(line.substr(colon + 1));
    std::string word;
    for (int index = 0; index < 3 && rest >> word; ++index) {
      if (index == 1) entry.link_quality = value_of(word);
      if (index == 2) entry.signal_level = value_of(word);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void parse_iw_link(std::string_view text, WifiMetrics& wifi) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() < 5) continue;
    const auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (!line.starts_with(prefix)) return std::nullopt;
      return line.substr(prefix.size());
    };
    if (const auto rest = after("Connected to ")) {
      const std::string_view word = first_word(*rest);
      wifi.bssid = word.empty() ? std::nullopt : std::optional<std::string>(word);
    } else if (const auto ssid = after("SSID:")) {
      wifi.ssid = std::string(trim(*ssid));
    } else if (const auto freq = after("freq:")) {
      const auto mhz = number(trim(*freq));
      wifi.freq_mhz = mhz ? std::optional<std::uint32_t>(to_u32(*mhz)) : std::nullopt;
    } else if (const auto bitrate = after("tx bitrate:")) {
      wifi.tx_bitrate_mbps = number(first_word(*bitrate));
    }
  }
}

std::optional<double> mm_num(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return number(value->get_ref<const std::string&>());
}

std::optional<CellularMetrics> parse_mmcli_signal(std::string_view text) {
  const std::optional<nlohmann::json> root = parse_json(text);
  if (!root) return std::nullopt;
  const nlohmann::json* modem = member(*root, "modem");
  const nlohmann::json* signal = modem ? member(*modem, "signal") : nullptr;
  if (signal == nullptr) return std::nullopt;
  for (const auto& [name, tech] : {std::pair{"5g", "5gnr"}, std::pair{"lte", "lte"}}) {
    const nlohmann::json* readings = member(*signal, name);
    if (readings == nullptr) continue;
    CellularMetrics metrics{.tech = tech,
                            .rsrp_dbm = mm_num(*readings, "rsrp"),
                            .rsrq_db = mm_num(*readings, "rsrq"),
                            .snr_db = mm_num(*readings, "snr"),
                            .rssi_dbm = mm_num(*readings, "rssi")};
    if (metrics.rsrp_dbm || metrics.rsrq_db || metrics.snr_db || metrics.rssi_dbm) return metrics;
  }
  return std::nullopt;
}

std::optional<GnssFix> parse_mmcli_location(std::string_view text) {
  const std::optional<nlohmann::json> root = parse_json(text);
  if (!root) return std::nullopt;
  const nlohmann::json* modem = member(*root, "modem");
  const nlohmann::json* location = modem ? member(*modem, "location") : nullptr;
  const nlohmann::json* gps = location ? member(*location, "gps") : nullptr;
  if (gps == nullptr) return std::nullopt;
  const std::optional<double> lat = mm_num(*gps, "latitude");
  const std::optional<double> lon = mm_num(*gps, "longitude");
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (*lat == 0 && *lon == 0) return std::nullopt;
  return GnssFix{.lat = *lat, .lon = *lon, .alt_m = mm_num(*gps, "altitude")};
}

asio::awaitable<std::optional<std::string>> first_modem_index() {
  // Each argv is a named local: g++ 12 cannot keep a braced list's array across a co_await.
  std::vector<std::string> list_modems{"mmcli", "-L", "-J"};
  const std::optional<std::string> listed = co_await run(std::move(list_modems));
  if (!listed) co_return std::nullopt;
  const std::optional<nlohmann::json> root = parse_json(*listed);
  const nlohmann::json* modems = root ? member(*root, "modem-list") : nullptr;
  if (modems == nullptr || !modems->is_array() || modems->empty() || !modems->front().is_string()) {
    co_return std::nullopt;
  }
  const auto& path = modems->front().get_ref<const std::string&>();
  const std::size_t slash = path.rfind('/');
  co_return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace rf_metrics

asio::awaitable<RfCollector> RfCollector::create(std::string wireless_table) {
  std::optional<std::string> index = co_await rf_metrics::first_modem_index();
  if (index) {
    std::vector<std::string> signal_setup{"mmcli", "-m", *index, "--signal-setup=10"};
    co_await rf_metrics::run(std::move(signal_setup));
    std::vector<std::string> gps_enable{"mmcli", "-m", *index, "--location-enable-gps-raw"};
    co_await rf_metrics::run(std::move(gps_enable));
  }
  co_return RfCollector(std::move(wireless_table), std::move(index));
}

asio::awaitable<RfSnapshot> RfCollector::collect() {
  RfSnapshot snapshot;
  for (rf_metrics::WirelessEntry& entry : rf_metrics::read_proc_net_wireless(wireless_table_)) {
    WifiMetrics wifi{.iface = std::move(entry.iface), .rssi_dbm = entry.signal_level, .link_quality = entry.link_quality};
    if (iw_usable_) {
      std::vector<std::string> link_command{"iw", "dev", wifi.iface, "link"};
      if (const auto link = co_await rf_metrics::run(std::move(link_command))) {
        rf_metrics::parse_iw_link(*link, wifi);
      } else {
        iw_usable_ = false;
      }
    }
    snapshot.wifi.push_back(std::move(wifi));
  }
  if (modem_index_) {
    std::vector<std::string> signal_get{"mmcli", "-m", *modem_index_, "--signal-get", "-J"};
    if (const auto signal = co_await rf_metrics::run(std::move(signal_get))) {
      snapshot.cellular = rf_metrics::parse_mmcli_signal(*signal);
    }
    std::vector<std::string> location_get{"mmcli", "-m", *modem_index_, "--location-get", "-J"};
    if (const auto location = co_await rf_metrics::run(std::move(location_get))) {
      snapshot.gnss = rf_metrics::parse_mmcli_location(*location);
    }
  }
  co_return snapshot;
}

}  // namespace velko::network
