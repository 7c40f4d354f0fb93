// Frame telemetry on the frame path: one record_published_frame into the process-wide ring,
// kept full at 20,000 journeys (recording on, one stamp taken before the runs, so nothing is
// evicted by age), for
//  - a track whose newest journey is the ring's newest (one track recording on and on);
//  - a track with no journey in the ring, the rule's worst case (a backward scan would read all
//    20,000): every call names a track whose journeys have all left, so each call fills an
//    entry of the track table, whose rebuilds run at their own rate;
//  - 4 threads at once, one track each.
// Each against the least a ring of journeys costs: a copy of the same journey appended to a
// std::mutex-guarded std::deque of 20,000 whose oldest is popped, with the same threads.
// Goal: every row within 2 times its anchor.
#include <velko/network/frame_telemetry.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace ft = velko::network::frame_telemetry;

const ft::SourceClockStamp& stamp() {
  static const ft::SourceClockStamp taken = ft::source_clock_stamp();
  return taken;
}

ft::PublishedFrame frame(std::uint64_t seq) {
  return {.frame_seq = seq,
          .capture_unix_us = stamp().wall_unix_us - 30'000,
          .keyframe = seq % 60 == 0,
          .encoded_size_bytes = 48'000,
          .expected_chunks = 40,
          .repair_packets = 4,
          .source_bytes_accepted = 48'000,
          .wire_mode = "chunked_datagram"};
}

// Fills the process-wide ring with 20,000 journeys of `track`.
void fill_ring(const std::string& key) {
  ft::ENABLED = true;
  for (std::uint64_t seq = 0; seq < ft::JOURNEY_CAPACITY; ++seq) ft::record_published_frame(key, frame(seq), stamp(), 850us);
}

void newest_track(benchmark::State& state) {
  const std::string key = "velko/org/robot/video/front";
  fill_ring(key);
  std::uint64_t seq = ft::JOURNEY_CAPACITY;
  for (auto _ : state) ft::record_published_frame(key, frame(seq++), stamp(), 850us);
}

void absent_track(benchmark::State& state) {
  fill_ring("velko/org/robot/video/front");
  // Written in place in one buffer (a table of keys would add its own cache misses). Over three
  // times more names than the ring holds journeys, so a name comes back only long after its
  // journey left.
  const std::string prefix = "velko/org/robot/video/t";
  std::string key = prefix;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    char digits[8];
    const auto written = std::to_chars(digits, digits + sizeof digits, seq % 65'536).ptr;
    key.replace(prefix.size(), std::string::npos, digits, static_cast<std::size_t>(written - digits));
    ft::record_published_frame(key, frame(seq), stamp(), 850us);
    ++seq;
  }
}

void four_tracks(benchmark::State& state) {
  const std::string key = "velko/org/robot/video/cam" + std::to_string(state.thread_index());
  if (state.thread_index() == 0) fill_ring("velko/org/robot/video/cam0");
  std::uint64_t seq = ft::JOURNEY_CAPACITY;
  for (auto _ : state) ft::record_published_frame(key, frame(seq++), stamp(), 850us);
}

void anchor(benchmark::State& state) {
  static std::mutex mutex;
  static std::deque<ft::RobotFrameJourney> ring;
  const ft::RobotFrameJourney journey = ft::make_record("velko/org/robot/video/front", frame(1), stamp(), 850us, 1).journey();
  if (state.thread_index() == 0) {
    std::lock_guard lock(mutex);
    ring.assign(ft::JOURNEY_CAPACITY, journey);
  }
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    ring.push_back(journey);
    ring.pop_front();
  }
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("anchor/deque of 20,000 journeys, copy in, oldest out", anchor);
  add("anchor/deque of 20,000 journeys, copy in, oldest out/4 threads", anchor)->Threads(4);
  add("record_published_frame/track of the newest journey", newest_track);
  add("record_published_frame/track with no journey", absent_track);
  add("record_published_frame/4 threads, 4 tracks", four_tracks)->Threads(4);
  compare("newest track / anchor", "record_published_frame/track of the newest journey",
          "anchor/deque of 20,000 journeys, copy in, oldest out", Compare::Cost);
  compare("track with no journey / anchor", "record_published_frame/track with no journey",
          "anchor/deque of 20,000 journeys, copy in, oldest out", Compare::Cost);
  compare("4 threads / anchor with 4 threads", "record_published_frame/4 threads, 4 tracks",
          "anchor/deque of 20,000 journeys, copy in, oldest out/4 threads", Compare::Cost);
  return true;
}();

}  // namespace
