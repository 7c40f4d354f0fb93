// shm_peer: the second process of the shared-memory tests. The test starts it with a mode
// and arguments, reads the lines it prints on stdout, and ends it by closing its stdin (a
// normal exit, running the exit clean-up) or by SIGKILL.
//   create LEN FILL   create a uint32_t segment, fill it, print "id ID"; release at the end
//   open ID           open segment ID, print "opened FIRST_BYTE" or "error MESSAGE"
//   exit-cleanup ID.. record the ids in the clean-up registry and exit normally at once
//   after-exit        hold a segment across the exit sequence, then use the finalised state
//   confirm ID INDEX  link header INDEX of metadata segment ID and keep confirming it
//   read-message HEX  decode the network message (a Push of a Put whose payload's first slice
//                     is a shared-memory reference), read the buffer and print "read LEN
//                     CHECKSUM" or "error MESSAGE"; hold the buffer until the end of input
//   init              print "threads T segments S" (watchdog threads, lock files in TMPDIR)
//                     before init(), after it and after a second init(); exit normally and
//                     print "finalised NAME" for each global the exit sequence finalised
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/init.hpp>
#include <qurel/shm/segment.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/shm/subscription.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/test_support/child_side.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "peer_wire.hpp"

namespace {

using qurel::shm::Segment;

using qurel::test_support::say;

void wait_for_end_of_input() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

Segment<std::uint32_t>* g_held_across_exit = nullptr;

const char* state_name(qurel::shm::GlobalState state) {
  switch (state) {
    case qurel::shm::GlobalState::absent: return "absent";
    case qurel::shm::GlobalState::live: return "live";
    case qurel::shm::GlobalState::finalised: return "finalised";
    case qurel::shm::GlobalState::refused: return "refused";
  }
  return "?";
}

// Registered before any shared-memory use, so it runs after the exit sequence.
void after_exit_sequence() {
  auto created = Segment<std::uint32_t>::create(4096);
  say(created ? "create: ok" : "create: " + created.error().message());
  auto used = qurel::shm::cleanup_global().use();
  say(used ? "use: ok" : "use: " + used.error().message());
  delete g_held_across_exit;
  say("released");
  say(std::string("cleanup: ") + state_name(qurel::shm::cleanup_global().state()));
}

// The buffer named by the first payload slice of the Push of a Put in `hex`.
qurel::QResult<std::shared_ptr<qurel::shm::ShmBufInner>> read_message(std::string_view hex) {
  auto bytes = qurel::shm::testing::from_hex(hex);
  if (!bytes) {
    return std::unexpected(QERR("bad hex"));
  }
  auto slice = qurel::buffers::QSlice::from_vec(std::move(*bytes));
  qurel::buffers::QSliceReader reader(slice);
  auto message = qurel::codec::read_network_message(reader, qurel::protocol::Reliability::Reliable);
  const auto* push = message ? std::get_if<qurel::message::Push>(&message->body) : nullptr;
  const auto* put = push ? std::get_if<qurel::message::Put>(&push->payload) : nullptr;
  if (put == nullptr || !put->ext_shm || put->payload.slices().empty()) {
    return std::unexpected(QERR("not a Push of a Put with a shared-memory payload"));
  }
  auto info = QTRY(qurel::shm::ShmBufInfo::from_wire(put->payload.slices()[0]));
  auto reader_of_refs = QTRY(qurel::shm::ShmReader::over_global_storage());
  return reader_of_refs.read_shmbuf(info);
}

qurel::log::CaptureSink* g_exit_log = nullptr;

// Registered before the first global, so it runs after the exit sequence.
void print_finalised() {
  for (const auto& line : g_exit_log->lines()) {
    constexpr std::string_view kPrefix = "Finalised shared-memory global ";
    if (line.text.starts_with(kPrefix)) {
      say("finalised " + line.text.substr(kPrefix.size()));
    }
  }
}

int watchdog_threads() {
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    threads += name.starts_with("Watchdog") ? 1 : 0;
  }
  return threads;
}

// The watchdog threads name themselves once running: give them a moment when expected.
std::string watchdogs_and_segments(int expected_threads = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int threads = watchdog_threads();
  while (threads < expected_threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threads = watchdog_threads();
  }
  int segments = 0;
  for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(qurel::shm::temporary_directory())) {
    ++segments;
  }
  return fmt::format("threads {} segments {}", threads, segments);
}

int run(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "create" && argc == 4) {
    auto segment = Segment<std::uint32_t>::create(number(argv[2]));
    if (!segment) {
      say("error " + segment.error().message());
      return 1;
    }
    std::memset(segment->address(), static_cast<int>(number(argv[3])), segment->len());
    say(fmt::format("id {}", segment->id()));
    wait_for_end_of_input();
    return 0;
  }
  if (mode == "open" && argc == 3) {
    auto segment = Segment<std::uint32_t>::open(static_cast<std::uint32_t>(number(argv[2])));
    if (!segment) {
      say("error " + segment.error().message());
      return 1;
    }
    say(fmt::format("opened {}", *static_cast<const std::uint8_t*>(segment->address())));
    wait_for_end_of_input();
    return 0;
  }
  if (mode == "exit-cleanup") {
    for (int i = 2; i < argc; ++i) {
      if (!qurel::shm::register_cleanup(number(argv[i]))) {
        return 1;
      }
    }
    say("registered");
    return 0;
  }
  if (mode == "after-exit") {
    std::atexit(after_exit_sequence);
    auto segment = Segment<std::uint32_t>::create(4096);
    if (!segment) {
      say("error " + segment.error().message());
      return 1;
    }
    g_held_across_exit = new Segment<std::uint32_t>(std::move(*segment));
    say(fmt::format("id {}", g_held_across_exit->id()));
    return 0;
  }
  if (mode == "confirm" && argc == 4) {
    auto subscription = qurel::shm::global_metadata_subscription().use();
    auto confirmator = qurel::shm::global_confirmator().use();
    if (!subscription || !confirmator) {
      say("error globals");
      return 1;
    }
    auto owned = (*subscription)->link({static_cast<std::uint16_t>(number(argv[2])),
                                        static_cast<std::uint16_t>(number(argv[3]))});
    if (!owned) {
      say("error " + owned.error().message());
      return 1;
    }
    auto confirmed = (*confirmator)->add(*owned);
    say("confirmed");
    wait_for_end_of_input();
    return 0;
  }
  if (mode == "init") {
    g_exit_log = new qurel::log::CaptureSink();  // never destroyed: read after the exit sequence
    qurel::log::set_filter("info,qurel_shm::init=debug");
    std::atexit(print_finalised);
    say("before " + watchdogs_and_segments());
    for (const char* when : {"after", "again"}) {
      if (auto made = qurel::shm::init(); !made) {
        say("error " + made.error().message());
        return 1;
      }
      say(std::string(when) + " " + watchdogs_and_segments(2));
    }
    return 0;
  }
  if (mode == "read-message" && argc == 3) {
    auto buffer = read_message(argv[2]);
    if (!buffer) {
      say("error " + buffer.error().message());
      return 1;
    }
    say(fmt::format("read {} {}", (*buffer)->bytes().size(), qurel::shm::testing::checksum((*buffer)->bytes())));
    wait_for_end_of_input();
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
