#include <velko/media/qurel_audio.hpp>

#include "publisher_start.hpp"

#include <velko/core/spawn_logged.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/network/state.hpp>
#include <velko/rt/runtime.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velko::media {

namespace detail::qurel_audio {

constexpr const char* kTarget = "velko_network::qurel_audio";
constexpr std::size_t kChunkHeader = 32;

}  // namespace detail::qurel_audio

struct QurelAudioPublisher::State {
  State(std::string key, qurel::Publisher publisher, transport_core::SlidingWindowEncoder encoder)
      : key(std::move(key)), publisher(std::move(publisher)), encoder(std::move(encoder)) {}

  std::string key;
  std::optional<qurel::Publisher> publisher;
  transport_core::SlidingWindowEncoder encoder;
  transport_core::AddedPacket added;  // reused for every frame
  std::uint64_t next_seq = 0;
  AudioStatsInner stats;
  publisher_tasks::Presence presence;
  publisher_tasks::Tasks tasks;  // the matching task
  core::SpawnHandle caps_state;
  bool shut_down = false;

  void abort_tasks() {
    for (auto& task : tasks) task.abort();
    caps_state.abort();
  }
};

core::Result<QurelAudioPublisher> QurelAudioPublisher::create(const qurel::Session& session, std::string_view org,
                                                              std::string_view robot, std::string_view track,
                                                              unsigned window, float repair_rate, const AudioCaps& caps) {
  using detail::qurel_audio::kTarget;
  using qurel::protocol::CongestionControl;
  using qurel::protocol::Priority;
  using qurel::protocol::Reliability;
  rt::Runtime* runtime = rt::current();
  QUREL_ASSERT(runtime != nullptr, "an audio publisher is created on its track's runtime");
  const std::string key = fmt::format("velko/{}/{}/audio/{}", org, robot, track);
  const std::string caps_key = key + "/caps";
  const unsigned clamped_window = std::clamp(window, 1u, 32u);
  const float clamped_rate = std::isnan(repair_rate) || repair_rate < 0 ? 0.0F : repair_rate;
  QLOG(info, kTarget, "[audio {}] topic={} RLNC window={} repair_rate={:.2f}", track, key, clamped_window, clamped_rate);

  auto publisher = session.declare_publisher(qurel::KeyExpr::try_from(key))
                       .with_priority(Priority::RealTime)
                       .with_congestion_control(CongestionControl::Drop)
                       .with_express(true)
                       .with_reliability(Reliability::BestEffort)
                       .allowed_destination(qurel::Locality::Any)
                       .wait();
  if (!publisher) return std::unexpected(core::Error(publisher.error()));
  auto listener = publisher->matching_listener().wait();
  if (!listener) return std::unexpected(core::Error(listener.error()));

  const std::string json = to_json(caps);
  auto state = std::make_unique<State>(key, std::move(*publisher),
                                       transport_core::SlidingWindowEncoder::create(clamped_window, clamped_rate));
  // The caps are served only once nothing can fail any more: a failed creation leaves nothing
  // running.
  // A strand: the task's abort is posted to its executor, which must run its steps one at a time
  // (a track's runtime has one thread, a test's may have several).
  state->caps_state = network::state::spawn_bytes_state(boost::asio::make_strand(runtime->executor()), session, caps_key,
                                                        std::vector<std::uint8_t>(json.begin(), json.end()));
  QLOG(debug, kTarget, "[audio {}] caps state published", track);
  state->tasks.push_back(runtime->spawn(publisher_tasks::matching_task(
      std::move(*listener), key, kTarget, state->presence, publisher_tasks::BandwidthReport::none)));
  return QurelAudioPublisher(std::move(state));
}

QurelAudioPublisher::QurelAudioPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}
QurelAudioPublisher::QurelAudioPublisher(QurelAudioPublisher&&) noexcept = default;
QurelAudioPublisher& QurelAudioPublisher::operator=(QurelAudioPublisher&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->shut_down) state_->abort_tasks();
    state_ = std::move(other.state_);
  }
  return *this;
}
QurelAudioPublisher::~QurelAudioPublisher() {
  if (state_ && !state_->shut_down) state_->abort_tasks();
}

bool QurelAudioPublisher::has_subscribers() const { return state_->presence.has_subscribers->load(); }

core::Result<void> QurelAudioPublisher::publish_frame(const AudioFrame& frame) {
  using detail::qurel_audio::kChunkHeader;
  State& s = *state_;
  const std::uint64_t seq = s.next_seq++;
  std::vector<std::uint8_t> chunk(kChunkHeader + frame.data.size());
  const std::span<std::byte> bytes = std::as_writable_bytes(std::span(chunk));
  const media_wire::ChunkHeader header{.packet_seq = seq,
                                       .frame_seq = seq,
                                       .capture_us = frame.capture_us.value_or(0),
                                       .chunk_index = 0,
                                       .chunk_count = 1,
                                       .flags = frame.discont ? media_wire::chunk_flags::discontinuity : std::uint8_t{0}};
  QUREL_ASSERT(header.write(bytes, media_wire::MessageKind::AudioChunk), "a chunk buffer holds its header");
  std::copy(frame.data.begin(), frame.data.end(), chunk.begin() + kChunkHeader);
  s.encoder.add_packet(seq, bytes, s.added);

  const std::size_t chunk_size = chunk.size();
  if (auto put = s.publisher->put(qurel::QBytes(std::move(chunk))).wait(); !put) {
    return std::unexpected(core::Error(put.error()));
  }
  s.stats.frames_sent.fetch_add(1, std::memory_order_relaxed);
  s.stats.bytes_sent.fetch_add(chunk_size, std::memory_order_relaxed);
  for (const auto& body : s.added.repairs) {
    std::vector<std::uint8_t> message(1 + body.size());
    message[0] = media_wire::to_byte(media_wire::MessageKind::AudioRepair);
    std::memcpy(message.data() + 1, body.data(), body.size());
    const std::size_t size = message.size();
    if (auto put = s.publisher->put(qurel::QBytes(std::move(message))).wait(); !put) {
      return std::unexpected(core::Error(put.error()));
    }
    s.stats.repairs_sent.fetch_add(1, std::memory_order_relaxed);
    s.stats.bytes_sent.fetch_add(size, std::memory_order_relaxed);
  }
  return {};
}

AudioStats QurelAudioPublisher::stats() const {
  const AudioStatsInner& s = state_->stats;
  return {.frames_sent = s.frames_sent.load(std::memory_order_relaxed),
          .repairs_sent = s.repairs_sent.load(std::memory_order_relaxed),
          .bytes_sent = s.bytes_sent.load(std::memory_order_relaxed)};
}

const std::string& QurelAudioPublisher::key() const { return state_->key; }
std::uint64_t QurelAudioPublisher::next_sequence() const { return state_->next_seq; }

boost::asio::awaitable<void> QurelAudioPublisher::shutdown() {
  State& s = *state_;
  s.shut_down = true;
  s.caps_state.abort();
  co_await publisher_tasks::stop_tasks(s.tasks);
  // The caps state task runs on this runtime too: let it reach its end.
  while (!s.caps_state.is_finished()) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  if (auto undeclared = std::move(*s.publisher).undeclare().wait(); !undeclared) {
    QLOG(warn, detail::qurel_audio::kTarget, "[audio] failed to undeclare publisher cleanly: {}",
         undeclared.error().to_string());
  }
  s.publisher.reset();
}

}  // namespace velko::media
