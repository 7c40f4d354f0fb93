// The video receiver: open, the ingest task, the stereo query, close and the drop.
#include <velko/media/video_depacketizer.hpp>
#include <velko/media/video_receiver.hpp>

#include <velko/core/session.hpp>
#include <velko/core/strict_json.hpp>
#include <velko/core/text.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/rt/fair_select.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/task/race.hpp>

#include <boost/system/system_error.hpp>

namespace velko::media::video_receive {

namespace detail::receiver {

constexpr const char* kTarget = "velko_network::video_receive";

using SampleStash = std::optional<core::Result<core::Sample>>;

// The subscriber as a branch of the ingest loop's FairSelect: the sample a wait took is kept
// in the stash until the loop serves it, so a wait that loses the race loses nothing.
bool sample_ready(const core::Subscriber& subscriber, SampleStash& stash) {
  if (!stash) {
    auto taken = subscriber.try_recv();
    if (!taken) {
      stash.emplace(std::unexpected(std::move(taken.error())));
    } else if (*taken) {
      stash.emplace(std::move(**taken));
    }
  }
  return stash.has_value();
}

qurel::asio::awaitable<void> wait_sample(const core::Subscriber& subscriber, SampleStash& stash) {
  if (stash) co_return;
  try {
    stash.emplace(co_await subscriber.recv());
  } catch (const boost::system::system_error& e) {
    if (e.code() != qurel::asio::error::operation_aborted) throw;  // cancelled: nothing taken
  }
}

void send_keyframe_request(const core::Publisher& publisher, ReceiverShared& shared) {
  static constexpr auto kRequest = media_wire::keyframe_request();
  auto put = publisher.put(qurel::QBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(kRequest.data()), kRequest.size())));
  if (!put) {
    QLOG(debug, kTarget, "velko video receiver: keyframe request not sent: {}", put.error());
    return;
  }
  shared.keyframe_requests.fetch_add(1, std::memory_order_relaxed);
}

qurel::asio::awaitable<void> ingest_main(core::Subscriber subscriber, core::Publisher keyframes,
                                         qurel::sync::Channel<EncodedFrame>::Sender to_decoder,
                                         std::shared_ptr<ReceiverShared> shared, qurel::sync::Watch<bool>::Receiver stop,
                                         qurel::sync::Channel<KeyframeRequest>::Receiver requests,
                                         VideoReceiver::Clock::duration period) {
  VideoDepacketizer depacketizer = VideoDepacketizer::create();
  std::vector<EncodedFrame> completed;
  SampleStash stash;
  rt::WatchBranch<bool> stop_branch(stop);
  rt::ItemBranch request_branch(requests);
  rt::IntervalBranch tick_branch(co_await qurel::asio::this_coro::executor, period, qurel::sync::MissedTick::skip);
  rt::FnBranch sample_branch([&] { return sample_ready(subscriber, stash); },
                             [&] { return wait_sample(subscriber, stash); });
  rt::FairSelect select({stop_branch, request_branch, tick_branch, sample_branch});

  send_keyframe_request(keyframes, *shared);
  for (;;) {
    auto served = co_await select.next();
    if (!served) co_return;
    switch (*served) {
      case 0: {
        auto stopped = stop_branch.take();
        if (!stopped || *stopped) co_return;
        break;
      }
      case 1:
        if (!request_branch.take()) co_return;  // the receiver object is gone
        send_keyframe_request(keyframes, *shared);
        break;
      case 2:
        tick_branch.take();
        if (!shared->keyframe_seen.load(std::memory_order_relaxed)) send_keyframe_request(keyframes, *shared);
        break;
      default: {
        core::Result<core::Sample> sample = std::move(*stash);
        stash.reset();
        if (!sample) {
          shared->mark_dead(fmt::format("video subscriber: {}", sample.error()));
          co_return;
        }
        shared->packets.fetch_add(1, std::memory_order_relaxed);
        completed.clear();
        std::size_t recovered = depacketizer.ingest(std::as_bytes(std::span(sample->payload)), completed);
        shared->rlnc_recovered.fetch_add(recovered, std::memory_order_relaxed);
        for (EncodedFrame& frame : completed) {
          shared->frames.fetch_add(1, std::memory_order_relaxed);
          if (frame.keyframe) {
            shared->keyframes.fetch_add(1, std::memory_order_relaxed);
            shared->keyframe_seen.store(true, std::memory_order_release);
          }
          switch (to_decoder.try_send_status(std::move(frame))) {
            case qurel::sync::SendStatus::sent:
              break;
            case qurel::sync::SendStatus::full:
              shared->frames_dropped.fetch_add(1, std::memory_order_relaxed);
              break;
            case qurel::sync::SendStatus::receiver_gone:
              co_return;  // the decoder thread has ended: this and the rest are dropped
          }
        }
        break;
      }
    }
  }
}

// The first top-level boolean "stereo" of the replies, in reply order; anything else is ignored.
qurel::asio::awaitable<void> stereo_query(std::shared_ptr<const core::Session> session, std::string key,
                                          std::shared_ptr<ReceiverShared> shared) {
  auto replies = co_await session->get(std::move(key));
  if (!replies) co_return;
  for (const core::Sample& reply : *replies) {
    std::string_view text(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
    auto parsed = core::json::parse(text);
    if (!parsed || parsed->kind != qurel::config::J5Kind::object) continue;
    for (const auto& member : parsed->members) {
      if (member.key == "stereo" && member.value.kind == qurel::config::J5Kind::boolean) {
        shared->stereo.store(member.value.boolean ? 1 : 0, std::memory_order_relaxed);
        co_return;
      }
    }
  }
}

template <class T>
T take(qurel::sync::Mutex<T>& slot) {
  return std::exchange(*slot.lock(), T{});
}

}  // namespace detail::receiver

VideoReceiver::VideoReceiver(std::shared_ptr<ReceiverShared> shared, qurel::sync::Watch<bool>::Sender stop,
                             qurel::sync::Channel<KeyframeRequest>::Sender keyframe_requests)
    : shared_(std::move(shared)), stop_(std::move(stop)), keyframe_requests_(std::move(keyframe_requests)) {}

qurel::asio::awaitable<std::expected<std::unique_ptr<VideoReceiver>, VideoReceiveError>> VideoReceiver::open(
    std::shared_ptr<const core::Session> session, std::string robot, std::string track, VideoReceiveOptions options,
    Clock::duration request_period) {
  std::optional<Codec> codec;
  if (options.codec) {
    codec = Codec::from_str(*options.codec);
    if (!codec) {
      co_return std::unexpected(VideoReceiveError::invalid_options(
          fmt::format("unknown codec '{}' (supported: h264, h265, av1)", *options.codec)));
    }
  }
  std::optional<std::string> decoder = options.decoder;
  if (decoder && core::trim_unicode(*decoder).empty()) decoder.reset();
  const std::size_t capacity = options.max_queued_frames.value_or(2);
  if (capacity == 0) {
    co_return std::unexpected(VideoReceiveError::invalid_options("max_queued_frames must be at least 1"));
  }
  const std::string video_key = fmt::format("{}/video/{}", robot, track);
  const std::string encoder_key = fmt::format("{}/encoder", video_key);

  auto subscriber = session->subscribe(video_key);
  if (!subscriber) {
    co_return std::unexpected(
        VideoReceiveError::open_failed(fmt::format("subscribe to {}: {}", video_key, subscriber.error())));
  }
  auto keyframes = session->publisher(encoder_key, core::PublisherOptions{
                                                       .priority = qurel::protocol::Priority::RealTime,
                                                       .express = true,
                                                       .reliable = false,
                                                       .congestion_control = qurel::protocol::CongestionControl::Drop,
                                                   });
  if (!keyframes) {
    co_return std::unexpected(
        VideoReceiveError::open_failed(fmt::format("open keyframe publisher {}: {}", encoder_key, keyframes.error())));
  }
  auto shared = std::make_shared<ReceiverShared>(capacity);

  rt::Runtime* runtime = rt::current();
  QUREL_ASSERT(runtime != nullptr, "a video receiver opens on an application runtime");
  auto metadata = runtime->spawn(detail::receiver::stereo_query(session, fmt::format("{}/meta", video_key), shared));

  auto [to_decoder, frames] = qurel::sync::Channel<EncodedFrame>::make(kDecoderChannelCapacity);
  auto [stop, stop_rx] = qurel::sync::Watch<bool>::make(false);
  auto [requests, requests_rx] = qurel::sync::Channel<KeyframeRequest>::make(kKeyframeRequestCapacity);

  auto thread = spawn_decoder_thread(std::move(frames), codec, std::move(decoder), shared);
  if (!thread) {
    co_return std::unexpected(
        VideoReceiveError::open_failed(fmt::format("spawn decoder thread: {}", thread.error().message())));
  }
  auto ingest = runtime->spawn(detail::receiver::ingest_main(std::move(*subscriber), std::move(*keyframes),
                                                             std::move(to_decoder), shared, std::move(stop_rx),
                                                             std::move(requests_rx), request_period));

  std::unique_ptr<VideoReceiver> receiver(new VideoReceiver(shared, std::move(stop), std::move(requests)));
  *receiver->ingest_.lock() = std::move(ingest);
  *receiver->metadata_.lock() = std::move(metadata);
  *receiver->decoder_thread_.lock() = std::move(*thread);
  co_return receiver;
}

std::expected<void, VideoReceiveError> VideoReceiver::request_keyframe() {
  if (shared_->is_closed()) {
    return std::unexpected(VideoReceiveError::closed(shared_->closed_message()));
  }
  // A full channel already holds requests the ingest task has yet to send: this one joins them.
  if (keyframe_requests_.try_send_status(KeyframeRequest{}) == qurel::sync::SendStatus::receiver_gone) {
    return std::unexpected(VideoReceiveError::closed(std::string(kClosedText)));
  }
  return {};
}

qurel::asio::awaitable<std::expected<void, VideoReceiveError>> VideoReceiver::close() {
  std::optional<std::string> problem;
  auto note = [&](std::string text) {
    if (!problem) problem = std::move(text);
  };
  shared_->mark_dead("video receiver is closed");
  stop_.send_if_receivers(true);

  if (auto metadata = detail::receiver::take(metadata_)) {
    metadata.abort();
    (void)co_await metadata.join();
  }
  if (auto ingest = detail::receiver::take(ingest_)) {
    auto joined = co_await qurel::task::within(ingest.join(), std::chrono::seconds(5));
    if (!joined) {
      ingest.abort();
      (void)co_await ingest.join();  // the cancelled join took no result
      note("video receiver ingest task did not stop within 5 seconds; forced cancellation");
    }
  }
  DecoderThread thread = detail::receiver::take(decoder_thread_);
  if (thread.thread.joinable()) {
    rt::Runtime* runtime = rt::current();
    QUREL_ASSERT(runtime != nullptr, "a video receiver closes on an application runtime");
    auto join = runtime->spawn_blocking([t = std::move(thread.thread)]() mutable { t.join(); });
    auto joined = co_await join.join();
    if (!joined) {
      note(fmt::format("join video receiver decoder thread: {}", joined.error().message()));
    } else if (thread.panicked && thread.panicked->load()) {
      note("video receiver decoder thread panicked during shutdown");
    }
  }
  if (problem) {
    QLOG(warn, detail::receiver::kTarget, "velko video receiver: close: {}", *problem);
    co_return std::unexpected(VideoReceiveError::close_failed(std::move(*problem)));
  }
  co_return std::expected<void, VideoReceiveError>{};
}

VideoReceiver::~VideoReceiver() {
  stop_.send_if_receivers(true);
  if (auto metadata = detail::receiver::take(metadata_)) metadata.abort();
  if (auto ingest = detail::receiver::take(ingest_)) ingest.abort();
  shared_->mark_dead("video receiver dropped");
  // Not joined: the thread ends by itself once the ingest task has released the channel.
  DecoderThread thread = detail::receiver::take(decoder_thread_);
  if (thread.thread.joinable()) thread.thread.detach();
}

}  // namespace velko::media::video_receive
