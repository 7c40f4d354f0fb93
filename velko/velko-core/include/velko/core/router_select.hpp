// Router selection: before a node opens its stack session it asks the cloud API for candidate
// routers (POST {base}/api/qurel/select), times a TCP connect plus a TLS handshake to each from
// this host (at most four at once, 1.5 s each), probes the two fastest twice more (2 s each),
// ranks them by their median, optionally prefers the robot's own relay when it is within
// 10 ms of the best, reports the medians back to the cloud in the background and returns the
// chosen router's endpoint for the transport the caller will use.
// Probes verify the router's certificate against the cloud client's roots (SSL_CERT_FILE's
// bundle or the system's, plus set_trust_roots), offer no client certificate and end right
// after the handshake. Nothing of a selection outlives it but its report task (at most 5 s) and
// probes already started when it was abandoned (each ends within its own timeout).
// Cancellation of select_router_endpoint and of the probes: throws operation_aborted; a
// request already sent runs to its end on the App pool and its answer is dropped.
// The bearer token never appears in an error or a log line.
// Thread safety: the functions hold no shared state but the probes' TLS context, built once;
// any number of selections may run at once.
#pragma once

#include <velko/core/config.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/spawn_logged.hpp>

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core {

// One router the cloud offers. Every member may be absent (null counts as absent, but for
// requires_mtls, which must be a boolean when given).
struct RouterCandidate {
  std::optional<std::string> id{};
  std::optional<std::string> host{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> probe_addr{};
  std::optional<std::string> quic_endpoint{};
  std::optional<std::string> tls_endpoint{};
  bool requires_mtls = false;
  // 0 marks the router the robot is attached to.
  std::optional<std::uint64_t> mesh_rtt_us{};

  // The TLS server name of a probe: a non-empty `host`, else the host part of a non-empty
  // `probe_addr` (the text inside "[…]", or before its last ":"); nothing when that is empty.
  std::optional<std::string> probe_host() const;
  // The "host:port" a probe connects to: for Tcp with a non-empty `tls_endpoint`, its text
  // after "tls/" up to "?" (nothing at all when it does not begin with "tls/"; its empty
  // address falls through), else a non-empty `probe_addr`, else "{host}:443".
  std::optional<std::string> probe_addr_for(Protocol protocol) const;
  // The endpoint handed to the caller: for Tcp a non-empty `tls_endpoint`, else the QUIC
  // endpoint (`quic_endpoint` when present, else `endpoint`) when it is non-empty.
  std::optional<std::string> endpoint_for(Protocol protocol) const;

  friend bool operator==(const RouterCandidate&, const RouterCandidate&) = default;
};

// The body of a selection's answer.
struct SelectRouterResponse {
  std::vector<RouterCandidate> candidates{};

  // Reads a body by the strict JSON rules; `candidates` is required. Errors: the reader's
  // text ("missing field `candidates` at line 1 column 1").
  static std::expected<SelectRouterResponse, std::string> from_json(std::string_view body);
};

// A candidate and how long its connect plus handshake took (resolution included).
struct ProbeResult {
  RouterCandidate candidate{};
  std::chrono::nanoseconds time{0};
};

// Why a selection failed; its text is what callers show (wrapped in their own error).
struct SelectError {
  std::string text;

  const std::string& to_string() const { return text; }
  friend bool operator==(const SelectError&, const SelectError&) = default;
};

namespace router_select {

inline constexpr std::size_t kMaxCandidates = 20;
inline constexpr std::size_t kProbePermits = 4;
inline constexpr std::uint64_t kFirstPassTimeoutMs = 1500;
inline constexpr std::uint64_t kFinalTimeoutMs = 2000;
// A robot's relay is preferred when its median is at most this much above the best one.
inline constexpr std::int64_t kCoLocationUs = 10000;

// Selects a router among those `base` offers to the holder of `token`, for a node that will
// connect over `protocol` (presenting a client certificate when `supports_mtls`), preferring
// the relay of `robot_id` when one is given. The select request is bounded by
// `select_timeout`; nothing is retried. Errors (as SelectError texts): the https-only refusal
// of the base (nothing sent); the HTTP client's text (no answer in time, say); "select returned
// 503 Service Unavailable"; "error decoding response body: …"; "select returned no
// candidates"; "select returned 21 candidates, exceeding safety cap 20"; "all router TLS probes
// failed"; "selected candidate has no usable endpoint" (reported after the RTT report left).
qurel::asio::awaitable<std::expected<std::string, SelectError>> select_router_endpoint(
    auth::ApiBase base, auth::BearerToken token, bool supports_mtls, std::optional<std::string> robot_id,
    Protocol protocol, std::chrono::milliseconds select_timeout);

// Probes every candidate, at most kProbePermits at once, each bounded by `timeout_ms` from the
// moment it starts; gives the results of those that completed, in candidate order.
qurel::asio::awaitable<std::vector<ProbeResult>> probe_candidates(std::vector<RouterCandidate> candidates,
                                                                 std::uint64_t timeout_ms, Protocol protocol);

// One probe, bounded by `timeout_ms`: nothing when the candidate has no probe address or
// server name (or a name that is neither a DNS name nor an IP address), or when resolution,
// connect or a verified handshake did not complete in time.
qurel::asio::awaitable<std::optional<ProbeResult>> probe_candidate(RouterCandidate candidate, std::uint64_t timeout_ms,
                                                                   Protocol protocol);

// `results` sorted by time, ascending; equal times keep their order.
std::vector<ProbeResult> rank(std::vector<ProbeResult> results);

// A final's median: `first` and the re-probe samples that succeeded, sorted, the one at index
// count / 2 (with two samples the larger).
std::chrono::nanoseconds final_median(std::chrono::nanoseconds first,
                                      std::span<const std::optional<std::chrono::nanoseconds>> reprobes);

// The chosen entry of a non-empty ranking: the first, or, when `prefer_robot_relay`, the first
// entry whose mesh_rtt_us is 0 if it lags the first by at most kCoLocationUs.
const ProbeResult& choose_candidate(std::span<const ProbeResult> ranking, bool prefer_robot_relay);

// Starts the RTT report of `finals` on `executor` ({"client_rtts_us":{id:µs…},"robot_id":…,
// "supports_mtls":…}, members in ascending order, 5 s limit, no identification), through
// `client`, to `url` with the bearer token; the answer is dropped unread and a failure logged
// at debug. Finals without an id are left out; when none has one nothing is sent and the
// handle is empty.
SpawnHandle report_measured_rtts(qurel::asio::any_io_executor executor, auth::HttpClient client, std::string url,
                                 auth::BearerToken token, std::optional<std::string> robot_id, bool supports_mtls,
                                 std::span<const ProbeResult> finals);

// "r1=3.2ms r2[mtls]=12.3ms": one entry per result (label: id, else host, else "?").
std::string format_table(std::span<const ProbeResult> results);

}  // namespace router_select
}  // namespace velko::core

template <>
struct fmt::formatter<velko::core::SelectError> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const velko::core::SelectError& error, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(error.text, ctx);
  }
};
