#include <velko/auto_mode/supervisor.hpp>

#include <velko/auto_mode/judge.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/rt/fair_select.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/log.hpp>

#include <utility>

namespace velko::auto_mode {

namespace detail::supervisor {

constexpr const char* kTarget = "velko_network::auto_mode";

void write_line(qurel::log::Level level, const std::string& text) {
  static const qurel::log::Target target{kTarget};
  if (target.enabled(level)) target.write(level, text);
}

qurel::asio::awaitable<void> run(std::string label, qurel::sync::Watch<bool>::Receiver presence,
                                 std::shared_ptr<std::atomic<bool>> wire_mode_override,
                                 std::shared_ptr<std::atomic<WireMode>> wire_mode,
                                 track_settings::AutoConfig settings) {
  qurel::links::stats::Subscriber stats = qurel::links::stats::subscribe();
  WireModeJudge judge(std::move(label), settings, std::chrono::steady_clock::now());
  QLOG(info, kTarget, "{}", judge.start_line());

  rt::WatchBranch<bool> presence_branch(presence);
  rt::LatestBranch<qurel::links::stats::Subscriber> stats_branch(stats);
  rt::FairSelect select({presence_branch, stats_branch});
  for (;;) {
    const std::optional<std::size_t> served = co_await select.next();
    if (!served) {
      // Only the statistics branch is left by then: its channel closed (the registry never
      // closes it while the process runs).
      QLOG(warn, kTarget, "{}", judge.stats_closed_line());
      co_return;
    }
    const bool override_set = wire_mode_override->load(std::memory_order_relaxed);
    if (*served == 0) {
      const std::optional<bool> value = presence_branch.take();
      if (!value) co_return;  // every sender gone: the publisher is done
      const PresenceChange change = judge.on_presence(*value, override_set);
      if (change.reset_to_reliable) {
        wire_mode->store(WireMode::Reliable, std::memory_order_relaxed);
        network::network_state::record_path_issue(judge.label(), path_issue_text(PathIssue::none));
      }
      QLOG(info, kTarget, "{}", change.line);
      continue;
    }
    const qurel::links::QuicStats& value = stats_branch.take();
    if (!presence.borrow()) continue;
    const Sample sample{.rtt_us = value.rtt_us,
                        .lost_packets = value.lost_packets,
                        .sent_packets = value.sent_packets,
                        .congestion_events = value.congestion_events,
                        .udp_tx_bytes = value.udp_tx_bytes,
                        .udp_rx_bytes = value.udp_rx_bytes,
                        .at = std::chrono::steady_clock::now()};
    const Evaluation evaluation =
        judge.evaluate(value.connection_id, sample, wire_mode->load(std::memory_order_relaxed), override_set);
    if (!evaluation.decided) continue;
    network::network_state::record_wire_mode(judge.label(), mode_word(evaluation.mode));
    network::network_state::record_path_issue(judge.label(), path_issue_text(evaluation.issue));
    if (evaluation.switched) {
      wire_mode->store(evaluation.switched->to, std::memory_order_relaxed);
      write_line(evaluation.switched->warning() ? qurel::log::Level::warn : qurel::log::Level::info,
                 evaluation.switched->text());
    }
    if (evaluation.status) QLOG(info, kTarget, "{}", evaluation.status->text());
  }
}

}  // namespace detail::supervisor

qurel::runtime::TaskHandle<void> spawn(std::string label, qurel::sync::Watch<bool>::Receiver presence,
                                       std::shared_ptr<std::atomic<bool>> wire_mode_override,
                                       std::shared_ptr<std::atomic<media_wire::WireMode>> wire_mode,
                                       track_settings::AutoConfig settings) {
  return rt::spawn(detail::supervisor::run(std::move(label), std::move(presence), std::move(wire_mode_override),
                                           std::move(wire_mode), settings));
}

}  // namespace velko::auto_mode
