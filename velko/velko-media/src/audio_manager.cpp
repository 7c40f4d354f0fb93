#include <velko/media/audio_manager.hpp>

#include <velko/media/qurel_audio.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/rt/fair_select.hpp>
#include <velko/rt/panic_text.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/config/numbers.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/recv_until.hpp>

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <system_error>

namespace velko::media {

namespace detail::audio_manager {

constexpr const char* kTarget = "velko_network::audio_manager";
constexpr auto kHealthPeriod = std::chrono::milliseconds(500);
constexpr auto kRestartDelay = std::chrono::milliseconds(2000);
constexpr std::uint64_t kStatsEvery = 500;

// The streaming loop of one run, over a started capture and its publisher.
boost::asio::awaitable<std::expected<void, std::string>> stream(const AudioTrackConfig& config, AudioBackend& backend,
                                                                AudioTrackHandle& handle, QurelAudioPublisher& publisher,
                                                                AudioStop::Receiver& stop) {
  // Biased: a stop goes before frames, frames before health, so a steady stream of frames never
  // delays a stop and health is looked at whenever no frame waits.
  rt::WatchBranch<bool> stop_branch(stop);
  rt::ItemBranch<AudioFrameChannel::Receiver> frames(handle.frames);
  rt::IntervalBranch health(co_await boost::asio::this_coro::executor, kHealthPeriod);
  rt::FairSelect select({stop_branch, frames, health}, rt::FairSelect::Order::biased);
  std::uint64_t offered = 0;
  for (;;) {
    const std::optional<std::size_t> served = co_await select.next();
    if (!served || *served == 0) co_return std::expected<void, std::string>{};  // sent or sender gone
    if (*served == 1) {
      auto frame = frames.take();
      if (!frame) co_return std::unexpected(std::string("frame channel closed — capture ended"));
      if (!publisher.has_subscribers()) continue;  // nobody listens: not sent, not counted
      // A put may wait for room in the transmission queue, a blocking section, which the track's
      // current-thread runtime refuses: the runtime's blocking thread sends. The loop awaits it,
      // so the publisher is still used by one thread at a time.
      // Named, not temporaries of the co_await: g++ 12 may destroy those twice.
      auto send = [&publisher, f = std::move(*frame)] { return publisher.publish_frame(f); };
      auto task = rt::current()->spawn_blocking(std::move(send));
      auto sent = co_await task.join();
      if (!sent) {
        QLOG(warn, kTarget, "[audio {}] publish failed: {}", config.name, sent.error().to_string());
      } else if (!*sent) {
        QLOG(warn, kTarget, "[audio {}] publish failed: {}", config.name, sent->error().to_string());
      }
      if (++offered % kStatsEvery == 0) {
        const AudioStats stats = publisher.stats();
        QLOG(info, kTarget, "[audio {}] {} frames, {} repairs, {} KiB sent, {} dropped at capture", config.name,
             stats.frames_sent, stats.repairs_sent, stats.bytes_sent / 1024, handle.dropped->load(std::memory_order_relaxed));
      }
      continue;
    }
    (void)health.take();
    if (auto healthy = backend.poll_health(); !healthy) co_return std::unexpected(healthy.error());
  }
}

// Whether a stop came before `deadline`.
boost::asio::awaitable<bool> stopped_before(AudioStop::Receiver& stop, std::chrono::steady_clock::time_point deadline) {
  if (stop.is_closed()) co_return true;
  auto changed = co_await qurel::sync::recv_until([&stop] { return stop.changed(); }, deadline);
  co_return changed.has_value();  // a sent value, or every sender gone
}

void set_thread_name(std::thread& thread, const std::string& name) {
  (void)pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// A track thread: its own runtime, the session held outside it so that no frame on the runtime
// releases the last handle.
void track_thread(qurel::Session session, std::string org, std::string robot, AudioTrackConfig config,
                  AudioStop::Receiver stop, std::shared_ptr<std::optional<std::string>> panic) {
  const std::string name = config.name;
  try {
    auto runtime = rt::Runtime::current_thread(fmt::format("audio-{}", name));
    if (!runtime) {
      QLOG(error, kTarget, "[audio {}] failed to build runtime: {}", name, runtime.error().to_string());
      return;
    }
    (*runtime)->block_on(run_track(session, std::move(org), std::move(robot), std::move(config), std::move(stop)));
  } catch (...) {
    *panic = rt::panic_text(std::current_exception());
    QLOG(error, kTarget, "[audio {}] track thread failed: {}", name, **panic);
  }
}

}  // namespace detail::audio_manager

std::expected<AudioBackend, std::string> build_backend(const AudioTrackConfig& config) {
  auto pipeline = AudioPipeline::create(config);
  if (!pipeline) return std::unexpected(pipeline.error());
  return AudioBackend(std::move(*pipeline));
}

std::uint32_t audio_reservation_kbps(const std::vector<AudioTrackConfig>& configs) {
  std::uint32_t total = 0;
  for (const AudioTrackConfig& c : configs) {
    const float kbps = static_cast<float>(c.bitrate_bps / 1000) * (1.0F + c.repair_rate);
    total += qurel::config::saturating_cast<std::uint32_t>(std::ceil(static_cast<double>(kbps)));
  }
  return total;
}

boost::asio::awaitable<void> run_track(qurel::Session session, std::string org, std::string robot,
                                       AudioTrackConfig config, AudioStop::Receiver stop) {
  using namespace detail::audio_manager;
  const std::string alive = fmt::format("velko/{}/{}/audio/{}/alive", org, robot, config.name);
  std::optional<qurel::LivelinessToken> token;
  if (auto declared = session.liveliness().declare_token(qurel::KeyExpr::try_from(alive)).wait()) {
    token.emplace(std::move(*declared));
  } else {
    QLOG(warn, kTarget, "[audio {}] could not claim liveliness key '{}': {} — track will stream but not be discoverable",
         config.name, alive, declared.error().to_string());
  }
  for (;;) {
    auto run = co_await run_track_once(session, org, robot, config, stop);
    if (run) {
      QLOG(info, kTarget, "[audio {}] shutting down", config.name);
      break;
    }
    if (!config.allow_missing) {
      QLOG(error, kTarget, "[audio {}] pipeline failed and allow_missing=false: {}", config.name, run.error());
      break;
    }
    QLOG(warn, kTarget, "[audio {}] pipeline failed: {} — restarting in {} ms", config.name, run.error(),
         kRestartDelay.count());
    if (co_await stopped_before(stop, std::chrono::steady_clock::now() + kRestartDelay)) {
      QLOG(info, kTarget, "[audio {}] shutting down during restart backoff", config.name);
      break;
    }
  }
  // Leaving withdraws the token.
}

boost::asio::awaitable<std::expected<void, std::string>> run_track_once(const qurel::Session& session,
                                                                        const std::string& org, const std::string& robot,
                                                                        const AudioTrackConfig& config,
                                                                        AudioStop::Receiver& stop) {
  auto backend = build_backend(config);
  if (!backend) co_return std::unexpected(backend.error());
  auto started = backend->start();
  if (!started) co_return std::unexpected(fmt::format("capture start failed: {}", started.error()));
  std::optional<AudioTrackHandle> handle(std::move(*started));
  auto publisher = QurelAudioPublisher::create(session, org, robot, config.name, config.rlnc_window, config.repair_rate,
                                               handle->caps);
  if (!publisher) {
    handle.reset();  // the handle goes before the backend
    co_return std::unexpected(fmt::format("publisher setup failed: {}", publisher.error().to_string()));
  }
  auto outcome = co_await detail::audio_manager::stream(config, *backend, *handle, *publisher, stop);
  co_await publisher->shutdown();
  backend->stop();
  handle.reset();  // closes the frame channel's receiving end before the pipeline goes
  co_return outcome;
}

AudioManager AudioManager::start(const qurel::Session& session, const std::string& org, const std::string& robot,
                                 std::vector<AudioTrackConfig> configs) {
  using namespace detail::audio_manager;
  const std::uint32_t reserved = audio_reservation_kbps(configs);
  network::network_state::AUDIO_RESERVED_KBPS.store(reserved);
  QLOG(info, kTarget, "[audio] reserving {} kbps of uplink across {} track(s) (source + RLNC repair)", reserved,
       configs.size());
  AudioManager manager;
  for (AudioTrackConfig& config : configs) {
    auto [sender, receiver] = AudioStop::make(false);
    std::string name = config.name;
    auto panic = std::make_shared<std::optional<std::string>>();
    try {
      std::thread thread(track_thread, session, org, robot, std::move(config), std::move(receiver), panic);
      set_thread_name(thread, fmt::format("audio-{}", name));
      manager.runners_.push_back(AudioTrackRunner{
          .name = std::move(name), .stop = std::move(sender), .thread = std::move(thread), .panic = std::move(panic)});
    } catch (const std::system_error& e) {
      QLOG(error, kTarget, "[audio {}] failed to spawn track thread: {}", name, e.what());
    }
  }
  return manager;
}

AudioManager::~AudioManager() { shutdown(); }

void AudioManager::shutdown() {
  for (AudioTrackRunner& runner : runners_) {
    if (runner.stop) {
      runner.stop->send_replace(true);
      runner.stop.reset();
    }
  }
  for (AudioTrackRunner& runner : runners_) {
    if (!runner.thread) continue;
    runner.thread->join();
    runner.thread.reset();
    if (*runner.panic) {
      QLOG(warn, detail::audio_manager::kTarget, "[audio {}] track thread did not join cleanly", runner.name);
    }
  }
}

}  // namespace velko::media
