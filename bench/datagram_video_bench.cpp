// The chunked video publisher's frame step on a 100 KB frame at RLNC window 8 with repair rates
// 0.25 and 0.5, over an in-process MediaSessionPair (QUIC, mixed reliability, the operator
// subscribed), against the same frame's chunk and repair messages built beforehand and put one
// after the other through a plain publisher of the same QoS on the same sessions: the bare puts
// that the publisher's own work (chunking, repair coding, the retransmit ring) comes on top of.
// Both sides report messages per second. Beside them: the allocations per source chunk message
// of the whole process while a frame is sent (the stack's own threads included), and those of
// the publisher's code alone (chunking, repair coding and the repair messages, without puts).
// The robot's real-time transmission queue is made roomy as in the publishers' tests: with two
// batches and a 1 ms wait a burst of datagrams is cut short on a busy machine, and a dropped
// put costs less than a sent one on either side.
#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/test_support/allocation_counter.hpp>
#include <velko/media/datagram_video.hpp>
#include <velko/media/datagram_video_publisher.hpp>
#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/network/tcp_stats.hpp>
#include <velko/rt/runtime.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/ratio.hpp"

namespace {

using namespace velko;
using media::datagram_video::ChunkMessage;

constexpr std::size_t kFrameBytes = 100 * 1024;
constexpr std::size_t kWindow = 8;

media::qurel_video::VideoFrame frame() {
  media::qurel_video::VideoFrame f;
  f.data.resize(kFrameBytes);
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::byte>(i * 31);
  f.capture_us = 1;
  return f;
}

std::string track_of(float rate) { return rate < 0.3F ? "bench-025" : "bench-050"; }

// The pair, with the operator subscribed to the track (a callback: nothing backs up).
struct Setup {
  explicit Setup(float rate)
      : pair([] {
          media_testing::MediaSessionPairOptions options;
          options.settings.emplace_back("transport/link/tx/queue/size/real_time", "16");
          options.settings.emplace_back("transport/link/tx/queue/congestion_control/drop/wait_before_drop", "50000");
          return options;
        }()),
        track(track_of(rate)),
        key("velko/org/robot/video/" + track),
        subscriber(pair.operator_side()
                       .declare_subscriber(qurel::KeyExpr::try_from(key))
                       .callback([](const qurel::Sample&) {})
                       .wait()
                       .value()) {}

  media_testing::MediaSessionPair pair;
  std::string track;
  std::string key;
  qurel::Subscriber subscriber;
};

// The frame's messages in the order the publisher sends them: each chunk, then the repairs the
// encoder owes after it. The encoder's output goes into `added`, kept across frames as the
// publisher keeps its own.
struct Built {
  std::vector<ChunkMessage> chunks;
  std::vector<qurel::QBytes> messages;
};

Built build(transport_core::SlidingWindowEncoder& encoder, transport_core::AddedPacket& added,
            media::datagram_video::FrameChunker& chunker, const media::qurel_video::VideoFrame& f) {
  Built out;
  (void)media::datagram_video::prepare_frame_chunks(chunker, f, false, "k", std::nullopt, out.chunks);
  for (const ChunkMessage& chunk : out.chunks) {
    out.messages.emplace_back(qurel::buffers::QBuf::from(qurel::buffers::QSlice::from_buffer(chunk)));
    const auto seq = media_wire::ChunkHeader::parse(media::datagram_video::bytes_of(*chunk))->packet_seq;
    encoder.add_packet(seq, media::datagram_video::bytes_of(*chunk), added);
    for (const std::vector<std::byte>& body : added.repairs) {
      out.messages.push_back(media::datagram_video::repair_message(body));
    }
  }
  return out;
}

void publish_frames(benchmark::State& state, float rate) {
  Setup setup(rate);
  auto runtime = std::move(rt::Runtime::multi_thread("bench-track", 2).value());
  media::datagram_video::DatagramVideoOptions options{.session = setup.pair.robot(),
                                                      .control_session = setup.pair.robot(),
                                                      .org = "org",
                                                      .robot = "robot",
                                                      .kind = "video",
                                                      .track = setup.track,
                                                      .arq = {.window = kWindow, .repair_rate = rate},
                                                      .auto_config = std::nullopt,
                                                      .cipher = std::nullopt,
                                                      .lidar_sidecar = std::nullopt};
  using Created = core::Result<std::unique_ptr<media::datagram_video::DatagramVideoPublisher>>;
  Created created = runtime->block_on([&]() -> qurel::asio::awaitable<Created> {
    co_return media::datagram_video::DatagramVideoPublisher::create(std::move(options));
  }());
  if (!created) {
    state.SkipWithError(created.error().to_string().c_str());
    return;
  }
  auto& publisher = **created;
  if (!media_testing::MediaSessionPair::wait_for_subscriber(setup.pair.robot(), setup.key)) {
    state.SkipWithError("the operator's subscriber never matched");
    return;
  }
  const media::qurel_video::VideoFrame source = frame();
  (void)publisher.publish_frame(source);  // warm the ring, the encoder and the batches
  const std::uint64_t sources_per_frame = (kFrameBytes + publisher.chunk_payload() - 1) / publisher.chunk_payload();
  const std::uint64_t sent_before = network::tcp_stats::PACKETS_SENT.load();
  std::size_t allocations = 0;
  for (auto _ : state) {
    media::qurel_video::VideoFrame f = source;  // the worker hands over a frame of its own
    const std::size_t before = qurel::test_support::allocation_count();
    if (!publisher.publish_frame(std::move(f))) state.SkipWithError("a frame was refused");
    allocations += qurel::test_support::allocation_count() - before;
  }
  const auto frames = static_cast<double>(state.iterations());
  const auto messages = static_cast<double>(network::tcp_stats::PACKETS_SENT.load() - sent_before);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["messages/frame"] = messages / frames;
  state.counters["chunk payload"] = static_cast<double>(publisher.chunk_payload());
  state.counters["allocations/source chunk"] =
      static_cast<double>(allocations) / (frames * static_cast<double>(sources_per_frame));
  if (publisher.counters().source_put_errors.load() + publisher.counters().repair_put_errors.load() > 0) {
    state.SkipWithError("a put failed");
  }
  runtime->block_on(publisher.shutdown());
}

void bare_puts(benchmark::State& state, float rate) {
  Setup setup(rate);
  using qurel::protocol::CongestionControl;
  using qurel::protocol::Priority;
  using qurel::protocol::Reliability;
  auto publisher = setup.pair.robot()
                       .declare_publisher(qurel::KeyExpr::try_from(setup.key))
                       .with_priority(Priority::RealTime)
                       .with_congestion_control(CongestionControl::Drop)
                       .with_express(false)
                       .with_reliability(Reliability::BestEffort)
                       .wait();
  if (!publisher || !media_testing::MediaSessionPair::wait_for_subscriber(setup.pair.robot(), setup.key)) {
    state.SkipWithError("no publisher or no match");
    return;
  }
  media::datagram_video::FrameChunker chunker{.chunk_payload = media::datagram_video::kMaxChunkPayload};
  auto encoder = transport_core::SlidingWindowEncoder::create(kWindow, rate);
  transport_core::AddedPacket added;
  const Built built = build(encoder, added, chunker, frame());
  for (const qurel::QBytes& m : built.messages) (void)publisher->put(m).wait();  // warm
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = qurel::test_support::allocation_count();
    for (const qurel::QBytes& m : built.messages) {
      if (!publisher->put(m).wait()) state.SkipWithError("a put failed");
    }
    allocations += qurel::test_support::allocation_count() - before;
  }
  const auto frames = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(frames * static_cast<double>(built.messages.size())));
  state.counters["messages/frame"] = static_cast<double>(built.messages.size());
  state.counters["allocations/source chunk"] =
      static_cast<double>(allocations) / (frames * static_cast<double>(built.chunks.size()));
}

// The publisher's own code on a frame: chunking, repair coding and the repair messages.
void chunk_and_code(benchmark::State& state, float rate) {
  media::datagram_video::FrameChunker chunker{.chunk_payload = media::datagram_video::kMaxChunkPayload};
  auto encoder = transport_core::SlidingWindowEncoder::create(kWindow, rate);
  transport_core::AddedPacket added;
  const media::qurel_video::VideoFrame source = frame();
  (void)build(encoder, added, chunker, source);  // warm the encoder
  std::size_t allocations = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const std::size_t before = qurel::test_support::allocation_count();
    Built built = build(encoder, added, chunker, source);
    allocations += qurel::test_support::allocation_count() - before;
    chunks += built.chunks.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["allocations/source chunk"] = static_cast<double>(allocations) / static_cast<double>(chunks);
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const float rate : {0.25F, 0.5F}) {
    const std::string tag = rate < 0.3F ? "rate 0.25" : "rate 0.5";
    const std::string project = "publish_frame/100 KB window 8 " + tag;
    const std::string anchor = "bare puts/100 KB window 8 " + tag;
    add(project, [rate](benchmark::State& s) { publish_frames(s, rate); })->Unit(benchmark::kMicrosecond);
    add(anchor, [rate](benchmark::State& s) { bare_puts(s, rate); })->Unit(benchmark::kMicrosecond);
    add("chunk and code/100 KB window 8 " + tag, [rate](benchmark::State& s) {
      chunk_and_code(s, rate);
    })->Unit(benchmark::kMicrosecond);
    compare("publish_frame / bare puts, " + tag, project, anchor, Compare::Cost);
  }
  return true;
}();

}  // namespace
