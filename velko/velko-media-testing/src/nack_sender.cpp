#include <velko/media_testing/nack_sender.hpp>

#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/sync/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace velko::media_testing {

namespace {

constexpr std::uint64_t kMaxGap = 4096;
constexpr std::size_t kMaxPerNack = 65535;
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// The NACKs of `seqs` with `header` bytes before the count (the kind and version, or none).
std::vector<std::vector<std::uint8_t>> nacks(std::span<const std::uint64_t> seqs, std::span<const std::uint8_t> header) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t start = 0; start < seqs.size(); start += kMaxPerNack) {
    const auto part = seqs.subspan(start, std::min(kMaxPerNack, seqs.size() - start));
    std::vector<std::uint8_t> message(header.size() + 2 + 8 * part.size());
    std::copy(header.begin(), header.end(), message.begin());
    const auto bytes = std::as_writable_bytes(std::span(message));
    media_wire::write_be(bytes.subspan(header.size(), 2), static_cast<std::uint16_t>(part.size()));
    for (std::size_t i = 0; i < part.size(); ++i) {
      media_wire::write_be(bytes.subspan(header.size() + 2 + 8 * i, 8), part[i]);
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

NackTracker::NackTracker(std::chrono::milliseconds hold, int max_asks) : hold_(hold), max_asks_(max_asks) {}

void NackTracker::on_received(std::uint64_t seq, Clock::time_point now) {
  if (!highest_) {
    highest_ = seq;
    return;
  }
  if (seq > *highest_) {
    for (std::uint64_t s = std::max(*highest_ + 1, seq > kMaxGap ? seq - kMaxGap : 0); s < seq; ++s) {
      missing_.emplace(s, Missing{.ask_at = now + hold_});
    }
    highest_ = seq;
    return;
  }
  missing_.erase(seq);
}

std::vector<std::uint64_t> NackTracker::due(Clock::time_point now) {
  std::vector<std::uint64_t> out;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (it->second.ask_at > now) {
      ++it;
      continue;
    }
    out.push_back(it->first);
    if (++it->second.asked >= max_asks_) {
      it = missing_.erase(it);
    } else {
      it->second.ask_at = now + hold_;
      ++it;
    }
  }
  return out;
}

std::optional<NackTracker::Clock::time_point> NackTracker::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [seq, missing] : missing_) next = next ? std::min(*next, missing.ask_at) : missing.ask_at;
  return next;
}

std::vector<std::vector<std::uint8_t>> datagram_nacks(std::span<const std::uint64_t> seqs) {
  const std::uint8_t header[] = {media_wire::to_byte(media_wire::MessageKind::DatagramNack), 1};
  return nacks(seqs, header);
}

std::vector<std::vector<std::uint8_t>> pubsub_nacks(std::span<const std::uint64_t> seqs) { return nacks(seqs, {}); }

struct NackSender::State {
  State(NackTracker t, NackMode m, qurel::Subscriber s, qurel::Publisher p)
      : tracker(std::move(t)), mode(m), subscriber(std::move(s)), publisher(std::move(p)) {}

  // The sequence a message of the video key carries, if it is of the mode's kind.
  std::optional<std::uint64_t> sequence_of(const qurel::Sample& sample) const {
    const qurel::buffers::ContiguousBytes payload = sample.payload.to_bytes();
    const auto bytes = std::as_bytes(payload.bytes());
    if (mode == NackMode::datagram) {
      const auto header = media_wire::ChunkHeader::parse(bytes);
      return header ? std::optional(header->packet_seq) : std::nullopt;
    }
    const auto frame = media_wire::parse_whole_frame(bytes);
    return frame ? std::optional(frame->sequence) : std::nullopt;
  }

  void run() {
    const qurel::FifoChannelHandler<qurel::Sample> samples = *subscriber.handler();
    while (!stop.load()) {
      const auto now = NackTracker::Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kStopCheck);
      if (const auto deadline = tracker.next_deadline()) {
        wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now),
                          std::chrono::nanoseconds(0), wait);
      }
      auto sample = samples.recv_for(wait);
      if (!sample) return;  // the subscriber went
      if (*sample) {
        messages.fetch_add(1);
        if (const auto seq = sequence_of(**sample)) tracker.on_received(*seq, NackTracker::Clock::now());
      }
      const std::vector<std::uint64_t> due = tracker.due(NackTracker::Clock::now());
      if (due.empty()) continue;
      {
        auto guard = asked.lock();
        guard->insert(guard->end(), due.begin(), due.end());
      }
      for (auto& message : mode == NackMode::datagram ? datagram_nacks(due) : pubsub_nacks(due)) {
        if (publisher.put(qurel::QBytes(std::move(message))).wait()) nacks_sent.fetch_add(1);
      }
    }
  }

  // Touched by the thread only.
  NackTracker tracker;
  const NackMode mode;
  qurel::Subscriber subscriber;
  qurel::Publisher publisher;

  qurel::sync::Mutex<std::vector<std::uint64_t>> asked;
  std::atomic<std::uint64_t> nacks_sent{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

NackSender::NackSender(const qurel::Session& session, std::string video_key, NackSenderOptions options) {
  auto subscriber = session.declare_subscriber(qurel::KeyExpr::try_from(video_key)).wait();
  if (!subscriber) throw std::runtime_error("NackSender: the subscriber: " + subscriber.error().to_string());
  auto publisher = session.declare_publisher(qurel::KeyExpr::try_from(video_key + "/nack")).wait();
  if (!publisher) throw std::runtime_error("NackSender: the NACK publisher: " + publisher.error().to_string());
  state_ = std::make_shared<State>(NackTracker(options.hold, options.max_asks), options.mode, std::move(*subscriber),
                                   std::move(*publisher));
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

NackSender::~NackSender() {
  state_->stop.store(true);
  state_->thread.join();
}

std::vector<std::uint64_t> NackSender::asked() const { return *state_->asked.lock(); }
std::uint64_t NackSender::nacks_sent() const { return state_->nacks_sent.load(); }
std::uint64_t NackSender::messages_seen() const { return state_->messages.load(); }

}  // namespace velko::media_testing
