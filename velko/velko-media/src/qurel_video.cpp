#include <velko/media/qurel_video.hpp>

#include <velko/media/datagram_video.hpp>
#include <velko/media/publisher_tasks.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/media_wire/nack_report.hpp>
#include <velko/media_wire/whole_frame.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/tcp_stats.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include "publisher_start.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <variant>

namespace velko::media::qurel_video {

namespace detail::qurel_video {

constexpr const char* kTarget = "velko_network::qurel_video";
constexpr std::size_t kRecentFrames = 64;
constexpr std::size_t kRecentRetransmissions = 128;
constexpr std::uint64_t kLtrInterval = 30;
constexpr std::uint64_t kReportEvery = 150;  // frames
constexpr auto kSlowPut = std::chrono::microseconds(5000);

using Clock = std::chrono::steady_clock;
using datagram_video::ChunkMessage;
using publisher_tasks::micros;
using publisher_tasks::payload_of;
using Ring = qurel::sync::Mutex<datagram_video::RetransmitBuffer>;



// The NACK responder's parts that outlive one NACK.
struct Responder {
  qurel::Publisher retx;
  std::shared_ptr<Ring> ring;
  std::shared_ptr<QurelVideoCounters> totals;
  RttSmoother rtt;
  NackStatsWindow stats;
  Every report;
  std::deque<std::uint64_t> recent;  // the sequences re-sent last, at most 128

  bool recently_sent(std::uint64_t seq) const { return std::find(recent.begin(), recent.end(), seq) != recent.end(); }

  void on_nack(std::span<const std::uint8_t> payload, Clock::time_point now) {
    const media_wire::PubSubNack parsed = media_wire::parse_pubsub_nack(std::as_bytes(payload));
    if (const auto* truncated = std::get_if<media_wire::NackTruncated>(&parsed)) {
      totals->truncated_nacks.fetch_add(1);
      QLOG(warn, kTarget, "NACK: truncated payload: expected {} bytes, got {}", truncated->expected,
           truncated->actual);
      return;
    }
    const auto* nack = std::get_if<media_wire::NackSequences>(&parsed);
    if (nack == nullptr) return;  // 0 or 1 byte
    NackStats& counts = stats.counts();
    counts.received += nack->sequences.size();
    totals->nacks_received.fetch_add(nack->sequences.size());
    network::tcp_stats::PACKETS_LOST.fetch_add(nack->sequences.size(), std::memory_order_relaxed);
    std::vector<std::pair<std::uint64_t, ChunkMessage>> kept;
    {
      auto held = ring->lock();
      for (const std::uint64_t seq : nack->sequences) {
        if (recently_sent(seq)) {
          ++counts.deduplicated;
          totals->deduplicated.fetch_add(1);
          continue;
        }
        const datagram_video::RetransmitBuffer::Entry* entry = held->find(seq);
        if (entry == nullptr) {
          ++counts.not_found;
          totals->not_found.fetch_add(1);
          continue;
        }
        const double smoothed = rtt.add(std::chrono::duration<double, std::micro>(now - entry->sent_at).count());
        network::tcp_stats::RTT_US.store(static_cast<std::uint64_t>(smoothed), std::memory_order_relaxed);
        kept.emplace_back(seq, entry->message);
      }
    }
    for (const auto& [seq, message] : kept) {
      if (auto put = retx.put(payload_of(message)).wait(); !put) {
        QLOG(debug, kTarget, "NACK retransmit failed: {}", put.error().to_string());
        continue;
      }
      ++counts.retransmitted;
      totals->retransmitted.fetch_add(1);
      if (recent.size() == kRecentRetransmissions) recent.pop_front();
      recent.push_back(seq);
    }
    if (const auto smoothed = rtt.value(); smoothed && report.due(now)) {
      const auto bytes = media_wire::nack_report(*smoothed);
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      if (auto put = retx.put(qurel::QBytes(std::span<const std::uint8_t>(data, bytes.size()))).wait(); !put) {
        QLOG(debug, kTarget, "NACK RTT publish failed: {}", put.error().to_string());
      } else {
        totals->reports.fetch_add(1);
      }
      report.restart(now);
    }
    if (auto line = stats.roll(now, rtt.value().value_or(0))) QLOG(info, kTarget, "{}", *line);
  }
};

qurel::asio::awaitable<void> nack_responder(qurel::Subscriber nacks, Responder responder) {
  const qurel::FifoChannelHandler<qurel::Sample> samples = *nacks.handler();
  for (;;) {
    auto sample = co_await samples.recv_async();
    if (!sample) break;
    const qurel::buffers::ContiguousBytes payload = sample->payload.to_bytes();
    responder.on_nack(payload.bytes(), Clock::now());
  }
  QLOG(error, kTarget, "NACK responder ended — retransmission recovery no longer available");
}

}  // namespace detail::qurel_video

using namespace detail::qurel_video;

double RttSmoother::add(double sample_us) {
  smoothed_ = samples_ == 0 ? sample_us : 0.3 * sample_us + 0.7 * smoothed_;
  ++samples_;
  return smoothed_;
}

std::optional<std::string> NackStatsWindow::roll(Instant now, double smoothed_rtt_us) {
  if (!window_.due(now)) return std::nullopt;
  std::optional<std::string> line;
  const NackStats& c = counts_;
  if (c.received > 0) {
    line = fmt::format("NACK stats: received={} retransmitted={} not_found={} deduped={} rtt={}ms", c.received,
                       c.retransmitted, c.not_found, c.deduplicated, smoothed_rtt_us / 1000);
  }
  counts_ = {};
  window_.restart(now);
  return line;
}

struct QurelVideoPublisher::State {
  State(std::string key, std::optional<core::E2eCipher> c, std::optional<media_types::LidarSidecarChannel> s)
      : video_key(std::move(key)), cipher(std::move(c)), sidecar(std::move(s)) {}

  // Constant after construction.
  std::string video_key;
  std::optional<core::E2eCipher> cipher;
  std::optional<media_types::LidarSidecarChannel> sidecar;
  const Clock::time_point start = Clock::now();

  publisher_tasks::PublisherCells cells{true};  // the first frame asked for is a keyframe
  std::shared_ptr<LtrState> ltr = std::make_shared<LtrState>(kLtrInterval);
  std::atomic<std::uint64_t> next_sequence{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::shared_ptr<Ring> ring = std::make_shared<Ring>(kRecentFrames);
  std::shared_ptr<QurelVideoCounters> counters = std::make_shared<QurelVideoCounters>();

  // The frame step's.
  std::optional<qurel::Publisher> main;
  std::optional<qurel::Publisher> best_effort;  // mixed reliability: the frames that are not keyframes
  bool main_reliable = true;
  publisher_tasks::EgressWindow egress;

  std::vector<qurel::runtime::TaskHandle<void>> tasks;
};

core::Result<std::unique_ptr<QurelVideoPublisher>> QurelVideoPublisher::create(QurelVideoOptions o) {
  using track_settings::VideoReliability;
  rt::Runtime* runtime = rt::current();
  QUREL_ASSERT(runtime != nullptr, "a video publisher is created on a thread of its track's runtime");
  const std::string video_key = fmt::format("velko/{}/{}/{}/{}", o.org, o.robot, o.kind, o.track);
  const std::string encoder_key = video_key + "/encoder";
  const std::string nack_key = video_key + "/nack";
  QLOG(info, kTarget, "Publishing video to: {}", video_key);
  QLOG(info, kTarget, "Listening for encoder control on: {}", encoder_key);
  QUREL_ASSERT(!o.reliability.is_chunked(),
               "Datagram/Automatic must be dispatched to DatagramVideoPublisher in track_manager");

  auto state = std::make_unique<State>(video_key, o.cipher, std::move(o.lidar_sidecar));
  publisher_tasks::StartGuard started(state->tasks);

  using qurel::protocol::CongestionControl;
  using qurel::protocol::Priority;
  using qurel::protocol::Reliability;
  const Reliability reliability =
      o.reliability == VideoReliability::BestEffort ? Reliability::BestEffort : Reliability::Reliable;
  state->main_reliable = reliability == Reliability::Reliable;
  const auto declare = [&](Reliability r) {
    return o.session.declare_publisher(qurel::KeyExpr::try_from(video_key))
        .with_priority(Priority::RealTime)
        .with_congestion_control(CongestionControl::Drop)
        .with_express(true)
        .allowed_destination(qurel::Locality::Any)
        .with_reliability(r)
        .wait();
  };
  auto main = declare(reliability);
  if (!main) return std::unexpected(core::Error(main.error()));
  if (o.reliability == VideoReliability::Mixed) {
    auto best_effort = declare(Reliability::BestEffort);
    if (!best_effort) return std::unexpected(core::Error(best_effort.error()));
    state->best_effort.emplace(std::move(*best_effort));
    QLOG(info, kTarget, "Mixed reliability: P-frames best-effort, keyframes/NACK reliable");
  }
  if (auto shared = publisher_tasks::spawn_shared_tasks(
          *runtime, *main, video_key, state->cells.presence, o.control_session,
          publisher_tasks::EncoderControl{.track = o.track,
                                          .encoder_key = encoder_key,
                                          .log_target = kTarget,
                                          .cipher = o.cipher,
                                          .keyframe_requested = state->cells.keyframe_requested,
                                          .codec = state->cells.codec,
                                          .ltr = state->ltr},
          state->tasks);
      !shared) {
    return std::unexpected(std::move(shared.error()));
  }

  auto retx = declare(reliability);
  if (!retx) return std::unexpected(core::Error(retx.error()));
  auto nacks = o.control_session.declare_subscriber(qurel::KeyExpr::try_from(nack_key)).wait();
  if (!nacks) return std::unexpected(core::Error(nacks.error()));
  QLOG(info, kTarget, "NACK retransmission enabled on: {}", nack_key);
  const Clock::time_point now = Clock::now();
  state->tasks.push_back(runtime->spawn(nack_responder(std::move(*nacks), Responder{.retx = std::move(*retx),
                                                                                    .ring = state->ring,
                                                                                    .totals = state->counters,
                                                                                    .rtt = {},
                                                                                    .stats = NackStatsWindow(now),
                                                                                    .report = Every(std::chrono::seconds(2), now),
                                                                                    .recent = {}})));
  state->main.emplace(std::move(*main));
  started.release();
  return std::unique_ptr<QurelVideoPublisher>(new QurelVideoPublisher(std::move(state)));
}

QurelVideoPublisher::QurelVideoPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

QurelVideoPublisher::~QurelVideoPublisher() {
  for (auto& task : state_->tasks) task.abort();
}

core::Result<void> QurelVideoPublisher::publish_frame(qurel_video::VideoFrame frame) {
  State& s = *state_;
  const std::uint64_t seq = s.next_sequence.fetch_add(1, std::memory_order_acq_rel);
  const Clock::time_point build_start = Clock::now();
  media_wire::WholeFrameHeader header{.time_kind = frame.capture_us ? media_wire::FrameTime::Capture
                                                                     : media_wire::FrameTime::SincePublisherStart,
                                      .flags = 0,
                                      .sequence = seq,
                                      .time_us = frame.capture_us.value_or(micros(build_start - s.start))};
  if (frame.keyframe) header.flags |= media_wire::frame_flags::keyframe;
  if (s.ltr->mark(seq, frame.keyframe, frame.force_long_term_reference)) {
    header.flags |= media_wire::frame_flags::long_term_reference;
  }
  std::vector<std::uint8_t> sealed;
  std::span<const std::byte> payload = frame.data;
  if (s.cipher) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame.data.data());
    auto envelope = s.cipher->seal(s.video_key, std::span<const std::uint8_t>(data, frame.data.size()));
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    sealed = std::move(*envelope);
    payload = std::as_bytes(std::span(sealed));
    header.flags |= media_wire::frame_flags::sealed;
  }
  auto message = std::make_shared<qurel::buffers::VecBuffer>(
      std::vector<std::uint8_t>(media_wire::WholeFrameHeader::size + payload.size()));
  const std::span<std::byte> bytes = std::as_writable_bytes(std::span(message->vec()));
  const bool written = header.write(bytes);
  QUREL_ASSERT(written, "a whole frame's buffer holds its header");
  if (!payload.empty()) std::memcpy(bytes.data() + media_wire::WholeFrameHeader::size, payload.data(), payload.size());
  const std::size_t size = bytes.size();
  const publisher_tasks::HandOff hand_off = publisher_tasks::HandOff::begin();

  const bool on_best_effort = s.best_effort && !frame.keyframe;
  const qurel::Publisher& publisher = on_best_effort ? *s.best_effort : *s.main;
  const bool reliable = !on_best_effort && s.main_reliable;
  const Clock::time_point put_start = Clock::now();
  const qurel::QResult<void> put = publisher.put(payload_of(message)).wait();
  const Clock::duration took = Clock::now() - put_start;
  // A failed put is still a frame the track tried to send: the telemetry shows it as failed.
  hand_off.record(s.video_key, {.frame_seq = seq,
                                .capture_unix_us = frame.capture_us,
                                .keyframe = frame.keyframe,
                                .encoded_size_bytes = frame.data.size(),
                                .expected_chunks = 1,
                                .repair_packets = 0,
                                .source_chunks_failed = put ? 0U : 1U,
                                .source_bytes_accepted = put ? size : 0,
                                .wire_mode = reliable ? "frame_message_reliable" : "frame_message_best_effort"});
  if (!put) return std::unexpected(core::Error(put.error()));

  network::tcp_stats::BYTES_SENT.fetch_add(size, std::memory_order_relaxed);
  network::tcp_stats::PACKETS_SENT.fetch_add(1, std::memory_order_relaxed);
  s.frames_sent.fetch_add(1, std::memory_order_relaxed);
  if (reliable) network::network_state::record_reliable_video_enqueue(s.video_key, took);
  s.ring->lock()->push(seq, Clock::now(), std::move(message));

  if (frame.lidar_mask && s.sidecar) {
    media_types::LidarFrameMask& mask = *frame.lidar_mask;
    s.sidecar->send(media_types::LidarMaskMessage{.mask = std::move(mask.mask),
                                                  .frame_seq = seq,
                                                  .capture_us = mask.capture_us,
                                                  .width = mask.width,
                                                  .height = mask.height,
                                                  .format = mask.format});
  }
  QLOG(debug, kTarget, "TX seq={} size={} put={}us kf={}", seq, size, micros(took), frame.keyframe);
  if (took > kSlowPut) {
    QLOG(info, kTarget, "publish_frame: slow put seq={} put={}us size={} keyframe={}", seq, micros(took), size,
         frame.keyframe);
  }
  s.egress.count(1, size);
  s.egress.sample();
  if (seq % kReportEvery == 0) {
    const Clock::time_point end = Clock::now();
    const bool subscribers = s.cells.presence.has_subscribers->load();
    QLOG(info, kTarget, "publish_frame seq={} size={} keyframe={} build={}us put={}us total={}us subs={}", seq, size,
         frame.keyframe, micros(put_start - build_start), micros(took), micros(end - build_start), subscribers);
    s.egress.report(s.video_key, false, subscribers);
  }
  return {};
}

boost::asio::awaitable<void> QurelVideoPublisher::shutdown() {
  co_await publisher_tasks::stop_tasks(state_->tasks);
  state_->main.reset();
  state_->best_effort.reset();
}

const std::string& QurelVideoPublisher::video_key() const { return state_->video_key; }
std::atomic<bool>& QurelVideoPublisher::keyframe_requested() { return *state_->cells.keyframe_requested; }
std::atomic<bool>& QurelVideoPublisher::new_subscriber() { return *state_->cells.presence.new_subscriber; }
bool QurelVideoPublisher::has_subscribers() const { return state_->cells.presence.has_subscribers->load(); }
std::uint64_t QurelVideoPublisher::next_sequence() const {
  return state_->next_sequence.load(std::memory_order_acquire);
}
std::uint64_t QurelVideoPublisher::frames_sent() const { return state_->frames_sent.load(); }
LtrState& QurelVideoPublisher::ltr() { return *state_->ltr; }
qurel::sync::Watch<bool>::Receiver QurelVideoPublisher::matching_receiver() const {
  return state_->cells.presence.watch->subscribe();
}
qurel::sync::Watch<std::optional<std::string>>::Receiver QurelVideoPublisher::codec_switch_receiver() const {
  return state_->cells.codec->subscribe();
}
const QurelVideoCounters& QurelVideoPublisher::counters() const { return *state_->counters; }

}  // namespace velko::media::qurel_video
