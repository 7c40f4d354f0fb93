// NackSender: plays the operator tool that asks a robot's video publisher for what it lost.
// It subscribes to a video key, reads the sequence of every message it gets there — the
// packet_seq of kind-12 chunks (datagram mode) or the sequence of whole frames (pub/sub
// mode) — and, once a gap has been missing for the hold time (20 ms by default), puts a NACK
// for the missing sequences on "{video key}/nack": the kind-13 form by packet_seq, or the
// pub/sub form by frame sequence. Each sequence is asked at most three times, one hold apart,
// and never once it arrived (late, retransmitted). Sequences before the first one received are
// never asked for.
// NackTracker is the bookkeeping, with injected instants; NackSender owns a thread that reads
// the subscriber's FIFO and drives it. The destructor stops the thread and undeclares both
// entities.
// Thread safety: NackTracker is used by one thread at a time; every NackSender member may be
// called from any thread.
#pragma once

#include <qurel/api/session.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velko::media_testing {

class NackTracker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NackTracker(std::chrono::milliseconds hold = std::chrono::milliseconds(20), int max_asks = 3);

  // `seq` arrived at `now`: a jump past the highest so far opens a gap (at most the 4096
  // sequences below `seq`); an awaited sequence is no longer missing.
  void on_received(std::uint64_t seq, Clock::time_point now);
  // The sequences to ask for at `now`, in increasing order; each is counted as asked.
  std::vector<std::uint64_t> due(Clock::time_point now);
  // When due() next has something; nothing while no sequence is missing.
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t missing() const { return missing_.size(); }

 private:
  struct Missing {
    Clock::time_point ask_at;
    int asked = 0;
  };

  const Clock::duration hold_;
  const int max_asks_;
  std::optional<std::uint64_t> highest_;
  std::map<std::uint64_t, Missing> missing_;
};

enum class NackMode : std::uint8_t {
  datagram,  // kind-12 chunks, kind-13 NACKs by packet_seq
  pubsub,    // whole frames, pub/sub NACKs by frame sequence
};

struct NackSenderOptions {
  NackMode mode = NackMode::datagram;
  std::chrono::milliseconds hold{20};
  int max_asks = 3;
};

// The NACK messages for `seqs`, at most 65,535 sequences each.
std::vector<std::vector<std::uint8_t>> datagram_nacks(std::span<const std::uint64_t> seqs);
std::vector<std::vector<std::uint8_t>> pubsub_nacks(std::span<const std::uint64_t> seqs);

class NackSender {
 public:
  // Declares the subscriber and the NACK publisher on `session` and starts the thread. Throws
  // std::runtime_error with the stack's text when a declaration fails (test code only).
  NackSender(const qurel::Session& session, std::string video_key, NackSenderOptions options = {});
  NackSender(const NackSender&) = delete;
  NackSender& operator=(const NackSender&) = delete;
  ~NackSender();

  // Every sequence asked for so far, in the order asked (repeats included).
  std::vector<std::uint64_t> asked() const;
  // NACK messages put, and messages of the video key read.
  std::uint64_t nacks_sent() const;
  std::uint64_t messages_seen() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velko::media_testing
