#include <velko/core/json_write.hpp>
#include <velko/core/router_select.hpp>
#include <velko/core/strict_json.hpp>

#include "router_probe.hpp"

#include <qurel/config/describe.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>

namespace velko::core {

namespace asio = boost::asio;

namespace detail::router_select {

constexpr const char* kLog = "velko_core::router_select";

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::int64_t whole_us(std::chrono::nanoseconds time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time).count();
}

// `requires_mtls` must be a boolean when present: null is refused, not taken as absent.
std::optional<json::ReadError> read_present_bool(const json::J5Value& value, void* out) {
  if (value.kind != qurel::config::J5Kind::boolean) return qurel::config::invalid_type(value, "a boolean");
  *static_cast<bool*>(out) = value.boolean;
  return std::nullopt;
}

std::string strict_text(json::ReadError error) {
  error.dialect = qurel::config::Dialect::json;
  return error.to_string();
}

// The text an error of the layer below carries, without its display prefix.
std::string payload_text(const Error& error) {
  if (const auto* http = error.get<Error::Http>()) return http->error.text;
  if (const auto* invalid = error.get<Error::Invalid>()) return invalid->text;
  return error.to_string();
}

std::pair<std::string, std::string> bearer(const auth::BearerToken& token) {
  return {"Authorization", "Bearer " + token.value};
}

std::unexpected<SelectError> fail(std::string text) { return std::unexpected(SelectError{std::move(text)}); }

// The shared state of one first pass: workers take the next index and store by index.
struct FirstPass {
  std::vector<RouterCandidate> candidates;
  std::vector<std::optional<ProbeResult>> results;
  std::size_t next = 0;  // touched on the workers' strand only
  std::uint64_t timeout_ms = 0;
  Protocol protocol = Protocol::Quic;
};

asio::awaitable<void> probe_worker(std::shared_ptr<FirstPass> pass) {
  while (pass->next < pass->candidates.size()) {
    const std::size_t index = pass->next++;
    pass->results[index] =
        co_await velko::core::router_select::probe_candidate(pass->candidates[index], pass->timeout_ms, pass->protocol);
  }
}

asio::awaitable<void> send_report(auth::HttpClient client, auth::HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) QLOG(debug, kLog, "Router RTT report failed (ignored): {}", payload_text(response.error()));
}

}  // namespace detail::router_select

std::optional<std::string> RouterCandidate::probe_host() const {
  using detail::router_select::non_empty;
  if (non_empty(host)) return host;
  if (!non_empty(probe_addr)) return std::nullopt;
  const std::string_view addr = *probe_addr;
  std::string_view name;
  if (const auto close = addr.find(']'); addr.starts_with('[') && close != std::string_view::npos) {
    name = addr.substr(1, close - 1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    name = addr.substr(0, colon);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> RouterCandidate::probe_addr_for(Protocol protocol) const {
  using detail::router_select::non_empty;
  if (protocol == Protocol::Tcp && non_empty(tls_endpoint)) {
    const std::string_view tls = *tls_endpoint;
    if (!tls.starts_with("tls/")) return std::nullopt;  // not probeable, whatever else it holds
    std::string_view address = tls.substr(4);
    address = address.substr(0, address.find('?'));
    if (!address.empty()) return std::string(address);
  }
  if (non_empty(probe_addr)) return probe_addr;
  if (non_empty(host)) return *host + ":443";
  return std::nullopt;
}

std::optional<std::string> RouterCandidate::endpoint_for(Protocol protocol) const {
  using detail::router_select::non_empty;
  if (protocol == Protocol::Tcp && non_empty(tls_endpoint)) return tls_endpoint;
  const std::optional<std::string>& quic = quic_endpoint ? quic_endpoint : endpoint;
  if (non_empty(quic)) return quic;
  return std::nullopt;
}

std::expected<SelectRouterResponse, std::string> SelectRouterResponse::from_json(std::string_view body) {
  using detail::router_select::strict_text;
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().to_string());
  const json::J5Value* list = nullptr;
  if (auto error = json::read_object(*value, "SelectRouterResponse", {json::required("candidates", list)})) {
    return std::unexpected(error->to_string());
  }
  if (list->kind != qurel::config::J5Kind::array) {
    return std::unexpected(strict_text(qurel::config::invalid_type(*list, "a sequence")));
  }
  SelectRouterResponse out;
  out.candidates.reserve(list->items.size());
  for (const json::J5Value& item : list->items) {
    RouterCandidate c;
    auto error = json::read_object(
        item, "RouterCandidate",
        {json::optional("id", c.id), json::optional("host", c.host), json::optional("endpoint", c.endpoint),
         json::optional("probe_addr", c.probe_addr), json::optional("quic_endpoint", c.quic_endpoint),
         json::optional("tls_endpoint", c.tls_endpoint),
         json::Field("requires_mtls", false, &c.requires_mtls, &detail::router_select::read_present_bool),
         json::optional("mesh_rtt_us", c.mesh_rtt_us)});
    if (error) return std::unexpected(error->to_string());
    out.candidates.push_back(std::move(c));
  }
  return out;
}

namespace router_select {

asio::awaitable<std::optional<ProbeResult>> probe_candidate(RouterCandidate candidate, std::uint64_t timeout_ms,
                                                            Protocol protocol) {
  asio::ssl::context& connector = tls_connector();
  const auto addr = candidate.probe_addr_for(protocol);
  if (!addr) co_return std::nullopt;
  const auto name = candidate.probe_host();
  if (!name || (!is_ip_literal(*name) && !is_dns_name(*name))) co_return std::nullopt;
  // A day bounds what a caller may ask for, so the deadline cannot overflow.
  const std::chrono::milliseconds timeout(std::min<std::uint64_t>(timeout_ms, 86'400'000));
  const auto start = std::chrono::steady_clock::now();
  // The probe's own strand owns its sockets and its deadline: an abandoned selection leaves
  // it to end within its timeout.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto connection = co_await asio::co_spawn(
      strand, probe_candidate_with_connector(connector, *name, *addr, start + timeout), asio::use_awaitable);
  if (!connection) co_return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return ProbeResult{std::move(candidate), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

asio::awaitable<std::vector<ProbeResult>> probe_candidates(std::vector<RouterCandidate> candidates,
                                                          std::uint64_t timeout_ms, Protocol protocol) {
  using detail::router_select::FirstPass;
  auto pass = std::make_shared<FirstPass>();
  pass->results.resize(candidates.size());
  pass->candidates = std::move(candidates);
  pass->timeout_ms = timeout_ms;
  pass->protocol = protocol;
  // The workers share one strand, so the next index needs no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(strand, detail::router_select::probe_worker(pass), asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(kProbePermits, pass->candidates.size()); ++i) {
    workers.push_back(asio::co_spawn(strand, detail::router_select::probe_worker(pass), asio::deferred));
  }
  if (!workers.empty()) {
    auto ended = co_await asio::experimental::make_parallel_group(std::move(workers))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // A probe reports failure as a value: what escapes a worker is cancellation.
    for (const std::exception_ptr& failure : std::get<1>(ended)) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  std::vector<ProbeResult> out;
  for (auto& result : pass->results) {
    if (result) out.push_back(std::move(*result));
  }
  co_return out;
}

std::vector<ProbeResult> rank(std::vector<ProbeResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const ProbeResult& a, const ProbeResult& b) { return a.time < b.time; });
  return results;
}

std::chrono::nanoseconds final_median(std::chrono::nanoseconds first,
                                      std::span<const std::optional<std::chrono::nanoseconds>> reprobes) {
  std::vector<std::chrono::nanoseconds> samples{first};
  for (const auto& sample : reprobes) {
    if (sample) samples.push_back(*sample);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

const ProbeResult& choose_candidate(std::span<const ProbeResult> ranking, bool prefer_robot_relay) {
  QUREL_ASSERT(!ranking.empty(), "a ranking to choose from holds at least one probe result");
  const ProbeResult& best = ranking.front();
  if (!prefer_robot_relay) return best;
  const auto relay = std::find_if(ranking.begin(), ranking.end(),
                                  [](const ProbeResult& r) { return r.candidate.mesh_rtt_us == 0u; });
  if (relay == ranking.end()) return best;
  const std::int64_t lag = std::max<std::int64_t>(0, detail::router_select::whole_us(relay->time - best.time));
  return lag <= kCoLocationUs ? *relay : best;
}

SpawnHandle report_measured_rtts(asio::any_io_executor executor, auth::HttpClient client, std::string url,
                                 auth::BearerToken token, std::optional<std::string> robot_id, bool supports_mtls,
                                 std::span<const ProbeResult> finals) {
  using detail::router_select::kLog;
  nlohmann::json rtts = nlohmann::json::object();
  for (const ProbeResult& final : finals) {
    if (final.candidate.id) rtts[*final.candidate.id] = detail::router_select::whole_us(final.time);
  }
  if (rtts.empty()) return {};
  nlohmann::json body = {{"client_rtts_us", std::move(rtts)}, {"supports_mtls", supports_mtls}};
  if (robot_id) body["robot_id"] = *robot_id;
  auto text = json::write(body);
  if (!text) {
    QLOG(debug, kLog, "Router RTT report failed (ignored): {}", text.error().text);
    return {};
  }
  auth::HttpRequest request{.method = auth::Method::post,
                            .url = std::move(url),
                            .headers = {detail::router_select::bearer(token)},
                            .json_body = std::move(*text),
                            .timeout = std::chrono::seconds(5),
                            .identify = false};
  return spawn_logged(std::move(executor), detail::router_select::send_report(std::move(client), std::move(request)));
}

std::string format_table(std::span<const ProbeResult> results) {
  std::string out;
  for (const ProbeResult& result : results) {
    const RouterCandidate& c = result.candidate;
    if (!out.empty()) out += ' ';
    out += c.id ? *c.id : c.host ? *c.host : std::string("?");
    if (c.requires_mtls) out += "[mtls]";
    out += fmt::format("={:.1f}ms", static_cast<double>(result.time.count()) / 1e6);
  }
  return out;
}

asio::awaitable<std::expected<std::string, SelectError>> select_router_endpoint(
    auth::ApiBase base, auth::BearerToken token, bool supports_mtls, std::optional<std::string> robot_id,
    Protocol protocol, std::chrono::milliseconds select_timeout) {
  using detail::router_select::fail;
  using detail::router_select::kLog;
  using detail::router_select::payload_text;
  // The https-only rule holds for this bearer-token request too; nothing is sent otherwise.
  if (auto checked = auth::check_api_base(base); !checked) co_return fail(payload_text(checked.error()));
  std::string url = auth::api_url(base, "/api/qurel/select");
  auto client = auth::http_client();
  if (!client) co_return fail(payload_text(client.error()));
  nlohmann::json body = {{"supports_mtls", supports_mtls}};
  if (robot_id) body["robot_id"] = *robot_id;
  auto text = json::write(body);
  if (!text) co_return fail(text.error().text);
  // Bounded: a cloud that accepts the connection and never answers must not hang the connect.
  auth::HttpRequest request{.method = auth::Method::post,
                            .url = url,
                            .headers = {detail::router_select::bearer(token)},
                            .json_body = std::move(*text),
                            .timeout = select_timeout,
                            .identify = false};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(payload_text(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("select returned {} {}", response->status, auth::reason_phrase(response->status)));
  }
  auto decoded = SelectRouterResponse::from_json(response->body);
  if (!decoded) co_return fail(fmt::format("error decoding response body: {}", decoded.error()));
  const std::size_t count = decoded->candidates.size();
  if (count == 0) co_return fail("select returned no candidates");
  if (count > kMaxCandidates) {
    co_return fail(fmt::format("select returned {} candidates, exceeding safety cap {}", count, kMaxCandidates));
  }

  std::vector<ProbeResult> ranking =
      rank(co_await probe_candidates(std::move(decoded->candidates), kFirstPassTimeoutMs, protocol));
  if (ranking.empty()) co_return fail("all router TLS probes failed");
  if (ranking.size() > 2) {
    QLOG(debug, kLog, "Router first pass (beyond finals): {}", format_table(std::span(ranking).subspan(2)));
  }
  ranking.resize(std::min<std::size_t>(ranking.size(), 2));

  const auto executor = co_await asio::this_coro::executor;
  for (ProbeResult& final : ranking) {
    // (g++ 12 cannot bind the group's order array by a structured binding in a coroutine.)
    auto reprobes =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, probe_candidate(final.candidate, kFinalTimeoutMs, protocol), asio::deferred),
            asio::co_spawn(executor, probe_candidate(final.candidate, kFinalTimeoutMs, protocol), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (std::get<1>(reprobes)) std::rethrow_exception(std::get<1>(reprobes));
    if (std::get<3>(reprobes)) std::rethrow_exception(std::get<3>(reprobes));
    const auto& first = std::get<2>(reprobes);
    const auto& second = std::get<4>(reprobes);
    std::vector<std::optional<std::chrono::nanoseconds>> samples;
    samples.push_back(first ? std::optional(first->time) : std::nullopt);
    samples.push_back(second ? std::optional(second->time) : std::nullopt);
    final.time = final_median(final.time, samples);
  }
  ranking = rank(std::move(ranking));
  QLOG(info, kLog, "Router TLS probe table: {}", format_table(ranking));

  report_measured_rtts(executor, std::move(*client), std::move(url), std::move(token), robot_id, supports_mtls, ranking);

  const ProbeResult& chosen = choose_candidate(ranking, robot_id.has_value());
  if (chosen.candidate.id) {
    if (robot_id && chosen.candidate.mesh_rtt_us == 0u) {
      QLOG(info, kLog, "Homing on {}: robot's relay (within co-location threshold)", *chosen.candidate.id);
    } else {
      QLOG(info, kLog, "Homing on {}: lowest median RTT", *chosen.candidate.id);
    }
  }
  auto endpoint = chosen.candidate.endpoint_for(protocol);
  if (!endpoint) co_return fail("selected candidate has no usable endpoint");
  co_return std::move(*endpoint);
}

}  // namespace router_select
}  // namespace velko::core
