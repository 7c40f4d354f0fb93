#include <velko/media/datagram_video_publisher.hpp>

#include <velko/auto_mode/supervisor.hpp>
#include <velko/media/datagram_video.hpp>
#include <velko/media/publisher_tasks.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/tcp_stats.hpp>
#include <velko/rt/runtime.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include "publisher_start.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velko::media::datagram_video {

namespace detail::publisher {

constexpr const char* kTarget = "velko_network::datagram_video";
constexpr std::uint64_t kReportEvery = 150;  // frames
constexpr std::size_t kDedupCap = 512;

using Clock = std::chrono::steady_clock;
using SharedBuffer = qurel::sync::Mutex<RetransmitBuffer>;

// A repair rate as the encoder takes it: negative and not-a-number rates are 0.
float sane_rate(float rate) { return std::isnan(rate) || rate < 0 ? 0.0F : rate; }

// The counts of the frames since the last report.
struct ReportWindow {
  std::uint64_t sources = 0;
  std::uint64_t failed = 0;
  std::uint64_t enqueue_sum_us = 0;
  std::uint64_t enqueue_max_us = 0;
  std::uint64_t enqueue_count = 0;
};

// Answers NACKs for keyframe chunks still held, each sequence at most once per hold.
qurel::asio::awaitable<void> nack_responder(qurel::Subscriber nacks, qurel::Publisher retx,
                                            std::shared_ptr<SharedBuffer> buffer, Clock::duration hold,
                                            std::string key, std::shared_ptr<DatagramCounters> totals) {
  RetxDedup dedup(hold, kDedupCap);
  NackStatsWindow stats(Clock::now());
  QLOG(warn, kTarget, "[{}] NACK subscriber recv loop entered", key);
  const qurel::FifoChannelHandler<qurel::Sample> samples = *nacks.handler();
  std::vector<std::pair<std::uint64_t, ChunkMessage>> kept;
  for (;;) {
    auto sample = co_await samples.recv_async();
    if (!sample) {
      QLOG(warn, kTarget, "[{}] NACK recv loop EXITING with error: {}", key, sample.error().to_string());
      co_return;
    }
    const qurel::buffers::ContiguousBytes payload = sample->payload.to_bytes();
    const auto seqs = media_wire::parse_nack(std::as_bytes(payload.bytes()));
    if (!seqs) {
      totals->malformed_nacks.fetch_add(1);
      QLOG(warn, kTarget, "[{}] malformed NACK ({} B)", key, payload.bytes().size());
      continue;
    }
    NackStats& counts = stats.counts();
    counts.nacks_in += seqs->size();
    totals->nacks_in.fetch_add(seqs->size());
    network::network_state::record_nacked(*seqs);
    const Clock::time_point now = Clock::now();
    kept.clear();
    {
      auto held = buffer->lock();
      for (const std::uint64_t seq : *seqs) {
        const RetransmitBuffer::Entry* entry = held->find(seq);
        if (entry == nullptr) {
          ++counts.not_found;
          totals->not_found.fetch_add(1);
          continue;
        }
        const auto bytes = entry->message->bytes();
        if (bytes.size() < media_wire::ChunkHeader::size || (bytes[2] & media_wire::chunk_flags::keyframe) == 0) {
          ++counts.pframe_skipped;
          totals->pframe_skipped.fetch_add(1);
          continue;
        }
        kept.emplace_back(seq, entry->message);
      }
    }
    for (const auto& [seq, message] : kept) {
      dedup.expire(now);
      if (dedup.recently_sent(seq, now)) {
        ++counts.deduplicated;
        totals->deduplicated.fetch_add(1);
        continue;
      }
      std::vector<std::uint8_t> copy(message->bytes().begin(), message->bytes().end());
      QUREL_ASSERT(copy.size() > 2 && copy[0] == media_wire::to_byte(media_wire::MessageKind::VideoChunk) &&
                       copy[1] == media_wire::ChunkHeader::version,
                   "invalid chunk packet");
      copy[2] |= media_wire::chunk_flags::retransmitted;
      if (auto put = retx.put(qurel::QBytes(std::move(copy))).wait(); !put) {
        QLOG(debug, kTarget, "[{}] retransmit put failed: {}", key, put.error().to_string());
        continue;
      }
      dedup.record_send(seq, now);
      ++counts.retransmitted;
      totals->retransmitted.fetch_add(1);
    }
    if (auto line = stats.roll(key, now)) QLOG(info, kTarget, "{}", *line);
  }
}

}  // namespace detail::publisher

using namespace detail::publisher;
using publisher_tasks::micros;
using publisher_tasks::payload_of;

struct DatagramVideoPublisher::State {
  State(std::string key, std::optional<core::E2eCipher> c,
        std::optional<media_types::LidarSidecarChannel> s, media_wire::WireMode mode, std::size_t retx_capacity,
        transport_core::SlidingWindowEncoder e)
      : video_key(std::move(key)),
        cipher(std::move(c)),
        sidecar(std::move(s)),
        wire_mode(std::make_shared<std::atomic<media_wire::WireMode>>(mode)),
        retransmit(std::make_shared<SharedBuffer>(retx_capacity)),
        encoder(std::move(e)) {}

  // Constant after construction.
  std::string video_key;
  std::optional<core::E2eCipher> cipher;
  std::optional<media_types::LidarSidecarChannel> sidecar;

  // Cells shared with the worker, the tasks and the supervisor.
  std::shared_ptr<std::atomic<media_wire::WireMode>> wire_mode;
  std::shared_ptr<std::atomic<bool>> wire_mode_override = std::make_shared<std::atomic<bool>>(false);
  std::atomic<float> requested_repair_rate{0};
  std::atomic<std::uint8_t> requested_window{0};
  publisher_tasks::PublisherCells cells{false};  // no keyframe asked for at start
  std::shared_ptr<DatagramCounters> counters = std::make_shared<DatagramCounters>();
  std::shared_ptr<SharedBuffer> retransmit;

  // The frame step's.
  std::optional<qurel::Publisher> datagram;
  std::optional<qurel::Publisher> reliable;
  transport_core::SlidingWindowEncoder encoder;
  transport_core::AddedPacket added;  // reused: the repair bodies keep their buffers across packets
  FrameChunker chunker;
  PmtuTable pmtu;
  std::uint16_t last_pmtu = 0;
  qurel::links::stats::Subscriber stats = qurel::links::stats::subscribe();
  std::vector<ChunkMessage> chunks;
  struct Outgoing {
    qurel::QBytes payload;
    std::size_t size = 0;
    bool source = false;
  };
  std::vector<Outgoing> outgoing;
  ReportWindow report;
  publisher_tasks::EgressWindow egress;

  std::vector<qurel::runtime::TaskHandle<void>> tasks;
};

core::Result<std::unique_ptr<DatagramVideoPublisher>> DatagramVideoPublisher::create(DatagramVideoOptions o) {
  rt::Runtime* runtime = rt::current();
  QUREL_ASSERT(runtime != nullptr, "a video publisher is created on a thread of its track's runtime");
  const std::string video_key = fmt::format("velko/{}/{}/{}/{}", o.org, o.robot, o.kind, o.track);
  const std::string nack_key = video_key + "/nack";
  const std::string encoder_key = video_key + "/encoder";
  const track_settings::DatagramArqSettings& arq = o.arq;
  QLOG(info, kTarget, "[datagram-arq] video={} nack={}", video_key, nack_key);
  QLOG(info, kTarget, "[datagram-arq] deadline={}ms retx_buf={} hold_off={}ms max_nack={}", arq.deadline,
       arq.retx_buf, arq.hold_off, arq.max_nack);
  // The settings come from the track's configuration: an empty ring is refused, never asserted.
  if (arq.retx_buf == 0) return std::unexpected(core::Error::invalid("retx_buf must be at least 1"));
  network::network_state::store_arq_deadline_ms(arq.deadline);
  const std::size_t window = std::clamp<std::uint64_t>(arq.window, 1, transport_core::rlnc_max_window);
  const float rate = sane_rate(arq.repair_rate);
  QLOG(info, kTarget, "[datagram-arq] RLNC window={} repair_rate={}", window, rate);

  auto state = std::make_unique<State>(video_key, o.cipher, std::move(o.lidar_sidecar),
                                       o.auto_config ? media_wire::WireMode::Reliable : media_wire::WireMode::Datagram,
                                       arq.retx_buf, transport_core::SlidingWindowEncoder::create(window, rate));
  state->requested_repair_rate.store(rate);
  publisher_tasks::StartGuard started(state->tasks);

  using qurel::protocol::CongestionControl;
  using qurel::protocol::Priority;
  using qurel::protocol::Reliability;
  const auto declare = [&](Reliability reliability, CongestionControl congestion) {
    return o.session.declare_publisher(qurel::KeyExpr::try_from(video_key))
        .with_priority(Priority::RealTime)
        .with_congestion_control(congestion)
        .with_express(false)
        .allowed_destination(qurel::Locality::Any)
        .with_reliability(reliability)
        .wait();
  };
  auto datagram = declare(Reliability::BestEffort, CongestionControl::Drop);
  if (!datagram) return std::unexpected(core::Error(datagram.error()));
  // Reliable wire mode rides the reliable stream, waiting for room: declared best effort, its
  // one-chunk frames would go without repair or retransmission.
  auto reliable = declare(Reliability::Reliable, CongestionControl::Block);
  if (!reliable) return std::unexpected(core::Error(reliable.error()));
  auto retx = declare(Reliability::Reliable, CongestionControl::Block);
  if (!retx) return std::unexpected(core::Error(retx.error()));
  if (auto shared = publisher_tasks::spawn_shared_tasks(
          *runtime, *datagram, video_key, state->cells.presence, o.control_session,
          publisher_tasks::EncoderControl{.track = o.track,
                                          .encoder_key = encoder_key,
                                          .log_target = kTarget,
                                          .cipher = o.cipher,
                                          .keyframe_requested = state->cells.keyframe_requested,
                                          .codec = state->cells.codec,
                                          .ltr = nullptr},
          state->tasks);
      !shared) {
    return std::unexpected(std::move(shared.error()));
  }

  auto nacks = o.control_session.declare_subscriber(qurel::KeyExpr::try_from(nack_key)).wait();
  if (!nacks) return std::unexpected(core::Error(nacks.error()));
  const auto hold = std::max<Clock::duration>(std::chrono::milliseconds(arq.deadline / 2), std::chrono::milliseconds(15));
  state->tasks.push_back(runtime->spawn(
      nack_responder(std::move(*nacks), std::move(*retx), state->retransmit, hold, video_key, state->counters)));

  if (const auto latest = state->stats.borrow(); latest && latest->current_mtu != 0) {
    state->chunker.chunk_payload = chunk_payload_for(latest->current_mtu, window);
    state->last_pmtu = latest->current_mtu;
    QLOG(info, kTarget, "[{}] chunker: PMTU={} window={} → chunk payload={}", video_key, latest->current_mtu,
         window, state->chunker.chunk_payload);
  }

  if (o.auto_config) {
    state->tasks.push_back(auto_mode::spawn(fmt::format("{}/{}", o.robot, o.track),
                                            state->cells.presence.watch->subscribe(), state->wire_mode_override,
                                            state->wire_mode, *o.auto_config));
  }
  state->datagram.emplace(std::move(*datagram));
  state->reliable.emplace(std::move(*reliable));
  started.release();
  return std::unique_ptr<DatagramVideoPublisher>(new DatagramVideoPublisher(std::move(state)));
}

DatagramVideoPublisher::DatagramVideoPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DatagramVideoPublisher::~DatagramVideoPublisher() {
  // Without a shutdown the tasks end on their runtime, on their own.
  for (auto& task : state_->tasks) task.abort();
}

void DatagramVideoPublisher::refresh_chunker_mtu() {
  State& s = *state_;
  const auto latest = s.stats.borrow();
  const auto smallest = s.pmtu.refresh(Clock::now(), latest ? std::optional(latest->connection_id) : std::nullopt,
                                       latest ? latest->current_mtu : 0, latest ? latest->sampled_at : Clock::time_point{});
  if (!smallest || *smallest == s.last_pmtu) return;
  const std::size_t size = chunk_payload_for(*smallest, s.encoder.window());
  if (size != s.chunker.chunk_payload) {
    QLOG(info, kTarget, "[{}] chunker: PMTU {} → {} (min of {} conns, window={}, payload={})", s.video_key,
         s.last_pmtu, *smallest, s.pmtu.size(), s.encoder.window(), size);
    s.chunker.chunk_payload = size;
  }
  s.last_pmtu = *smallest;
}

core::Result<void> DatagramVideoPublisher::publish_frame(qurel_video::VideoFrame frame) {
  State& s = *state_;
  const Clock::time_point start = Clock::now();
  const std::uint8_t window = s.requested_window.load(std::memory_order_relaxed);
  if (window != 0 && window != s.encoder.window()) {
    s.encoder.resize_window(window);
    s.last_pmtu = 0;  // recompute the payload with the new repair overhead
  }
  refresh_chunker_mtu();
  const float rate = sane_rate(s.requested_repair_rate.load(std::memory_order_relaxed));
  if (std::fabs(rate - s.encoder.repair_rate) >= 0.001F) s.encoder.repair_rate = rate;
  const bool reliable = s.wire_mode->load(std::memory_order_relaxed) == media_wire::WireMode::Reliable;

  if (auto prepared = prepare_frame_chunks(s.chunker, frame, reliable, s.video_key, s.cipher, s.chunks); !prepared) {
    s.counters->chunker_rejections.fetch_add(1);
    QLOG(warn, kTarget, "[{}] chunker rejected frame: {} (size={}, max_payload={})", s.video_key, prepared.error(),
         frame.data.size(), s.chunker.chunk_payload);
    return prepared;
  }
  const auto first = media_wire::ChunkHeader::parse(bytes_of(*s.chunks.front()));
  const auto last = media_wire::ChunkHeader::parse(bytes_of(*s.chunks.back()));
  QUREL_ASSERT(first && last, "the chunker's chunks parse");
  const std::uint64_t frame_seq = first->frame_seq;

  s.outgoing.clear();
  for (const ChunkMessage& chunk : s.chunks) {
    const std::uint64_t seq = media_wire::ChunkHeader::parse(bytes_of(*chunk))->packet_seq;
    s.outgoing.push_back({.payload = payload_of(chunk), .size = chunk->bytes().size(), .source = true});
    if (reliable) continue;
    s.retransmit->lock()->push(seq, Clock::now(), chunk);
    s.encoder.add_packet(seq, bytes_of(*chunk), s.added);
    for (const std::vector<std::byte>& body : s.added.repairs) {
      s.outgoing.push_back({.payload = repair_message(body), .size = 1 + body.size(), .source = false});
    }
  }
  if (!reliable) network::network_state::record_chunk_sent(s.chunks.size());

  std::uint64_t failed = 0;
  std::uint64_t accepted_bytes = 0;
  const std::size_t repairs = s.outgoing.size() - s.chunks.size();
  const publisher_tasks::HandOff hand_off = publisher_tasks::HandOff::begin();
  for (State::Outgoing& out : s.outgoing) {
    const qurel::Publisher& publisher = out.source && reliable ? *s.reliable : *s.datagram;
    const Clock::time_point put_start = Clock::now();
    const qurel::QResult<void> put = publisher.put(std::move(out.payload)).wait();
    if (out.source) {
      const Clock::duration took = Clock::now() - put_start;
      s.report.enqueue_sum_us += micros(took);
      s.report.enqueue_max_us = std::max(s.report.enqueue_max_us, micros(took));
      ++s.report.enqueue_count;
      if (reliable) network::network_state::record_reliable_video_enqueue(s.video_key, took);
    }
    if (!put) {
      if (out.source) {
        ++failed;
        const std::uint64_t total = s.counters->source_put_errors.fetch_add(1) + 1;
        QLOG(warn, kTarget, "[{}] put returned error on source chunk (size={} B, total errors: {}): {}", s.video_key,
             out.size, total, put.error().to_string());
      } else {
        s.counters->repair_put_errors.fetch_add(1);
        QLOG(debug, kTarget, "[{}] RLNC repair put failed (size={} B): {}", s.video_key, out.size,
             put.error().to_string());
      }
      continue;
    }
    if (out.source) accepted_bytes += out.size;
    network::tcp_stats::BYTES_SENT.fetch_add(out.size, std::memory_order_relaxed);
    network::tcp_stats::PACKETS_SENT.fetch_add(1, std::memory_order_relaxed);
  }
  s.outgoing.clear();
  hand_off.record(s.video_key, {.frame_seq = frame_seq,
                                .capture_unix_us = frame.capture_us,
                                .keyframe = frame.keyframe,
                                .encoded_size_bytes = frame.data.size(),
                                .expected_chunks = s.chunks.size(),
                                .repair_packets = repairs,
                                .source_chunks_failed = failed,
                                .source_bytes_accepted = accepted_bytes,
                                .wire_mode = reliable ? "chunked_reliable" : "chunked_datagram"});

  if (frame.lidar_mask && s.sidecar) {
    media_types::LidarFrameMask& mask = *frame.lidar_mask;
    s.sidecar->send(media_types::LidarMaskMessage{.mask = std::move(mask.mask),
                                                  .frame_seq = last->packet_seq,
                                                  .capture_us = mask.capture_us,
                                                  .width = mask.width,
                                                  .height = mask.height,
                                                  .format = mask.format});
  }

  s.report.sources += s.chunks.size();
  s.report.failed += failed;
  s.egress.count(s.chunks.size() - failed, accepted_bytes);
  s.egress.sample();
  if (frame_seq % kReportEvery == 0) {
    const ReportWindow& r = s.report;
    QLOG(info, kTarget,
         "[{}] frame_seq={} chunks={} size={} keyframe={} total={}us subs={} window_send_fail={}/{} oversize_total={} "
         "put_error_total={} enqueue_avg={}us enqueue_max={}us",
         s.video_key, frame_seq, s.chunks.size(), frame.data.size(), frame.keyframe, micros(Clock::now() - start),
         s.cells.presence.has_subscribers->load(), r.failed, r.sources, s.counters->chunker_rejections.load(),
         s.counters->source_put_errors.load(), r.enqueue_count == 0 ? 0 : r.enqueue_sum_us / r.enqueue_count,
         r.enqueue_max_us);
    if (r.sources > 0 && r.failed == r.sources) {
      QLOG(error, kTarget,
           "[{}] streaming infeasible: all {} source chunks failed to send in the last window — frames are being "
           "encoded and counted as sent, but nothing is reaching the wire (see error counters above; typical causes: "
           "chunk size exceeding the QUIC datagram limit, or a stalled transport session)",
           s.video_key, r.sources);
    }
    s.egress.report(s.video_key, !reliable, s.cells.presence.has_subscribers->load());
    s.report = {};
  }
  return {};
}

boost::asio::awaitable<void> DatagramVideoPublisher::shutdown() {
  co_await publisher_tasks::stop_tasks(state_->tasks);
  state_->datagram.reset();
  state_->reliable.reset();
}

const std::string& DatagramVideoPublisher::video_key() const { return state_->video_key; }
std::size_t DatagramVideoPublisher::chunk_payload() const { return state_->chunker.chunk_payload; }
std::uint64_t DatagramVideoPublisher::frame_seq() const { return state_->chunker.frame_seq; }
std::atomic<media_wire::WireMode>& DatagramVideoPublisher::wire_mode() { return *state_->wire_mode; }
std::atomic<bool>& DatagramVideoPublisher::wire_mode_override() { return *state_->wire_mode_override; }
std::atomic<float>& DatagramVideoPublisher::requested_repair_rate() { return state_->requested_repair_rate; }
std::atomic<std::uint8_t>& DatagramVideoPublisher::requested_window() { return state_->requested_window; }
std::atomic<bool>& DatagramVideoPublisher::keyframe_requested() { return *state_->cells.keyframe_requested; }
std::atomic<bool>& DatagramVideoPublisher::new_subscriber() { return *state_->cells.presence.new_subscriber; }
bool DatagramVideoPublisher::has_subscribers() const { return state_->cells.presence.has_subscribers->load(); }
qurel::sync::Watch<bool>::Receiver DatagramVideoPublisher::matching_receiver() const {
  return state_->cells.presence.watch->subscribe();
}
qurel::sync::Watch<std::optional<std::string>>::Receiver DatagramVideoPublisher::codec_switch_receiver() const {
  return state_->cells.codec->subscribe();
}
const DatagramCounters& DatagramVideoPublisher::counters() const { return *state_->counters; }

}  // namespace velko::media::datagram_video
