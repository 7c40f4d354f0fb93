// Fuzz target for shared-memory references: the decoding of a partner's reference bytes, and
// the reader given every value that decodes, against a live provider whose chunk header the
// input may rewrite as a hostile partner could (the header lies in shared memory).
// Oracles besides the sanitizers:
//  1. a decoded reference has a non-zero length and survives its own wire form unchanged;
//  2. a buffer the reader returns lies inside the data segment it mapped, with the length the
//     reference gave (every byte is read, so one outside the mapping crashes);
//  3. whatever the reader answers, the live header's count ends where it started once the
//     handle is dropped (a refusal gives back nothing, a handle gives back the sender's count).
// Input: fewer than 10 bytes are only decoded. Otherwise byte 0 holds flags: 1 aim the
// reference at the live header, 2 use its current generation, 4 write bytes 1 (protocol) and
// 2..5 (chunk offset, little-endian) into the header, 8 write bytes 6..9 (data segment id);
// the reference's wire bytes start at byte 10.
#include "fuzz_check.hpp"

#include <qurel/buffers/qslice.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/shm/shm_reader.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

using qurel::fuzz::check;
using namespace qurel::shm;

struct Live {
  std::shared_ptr<ShmProvider> provider;
  std::optional<QShmMut> buffer;
  std::optional<ShmReader> reader;
};

Live* g_live = nullptr;

// Runs before the globals are finalised: what the live state holds keeps its segments open,
// and a segment still held at exit would stay on the host.
void release_live() {
  delete g_live;
  g_live = nullptr;
}

Live& live() {
  static Live* state = [] {
    auto* made = new Live();
    auto layout = MemoryLayout::try_from(64 * 1024);
    check(layout.has_value(), "a layout of 64 KiB");
    auto backend = PosixShmProviderBackend::create(*layout);
    check(backend.has_value(), "the live provider's data segment can be created");
    made->provider = ShmProvider::create(std::move(*backend));
    auto buffer = made->provider->alloc(4096).wait();
    check(buffer.has_value(), "the live chunk can be allocated");
    made->buffer.emplace(std::move(*buffer));
    auto reader = ShmReader::over_global_storage();
    check(reader.has_value(), "a reader over the global client storage");
    made->reader.emplace(std::move(*reader));
    g_live = made;
    std::atexit(release_live);  // after the globals' exit hook, so it runs before it
    return made;
  }();
  return *state;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::optional<ShmBufInfo> decode(std::span<const std::uint8_t> bytes) {
  auto info = ShmBufInfo::from_wire(qurel::buffers::QSlice::copy_of(bytes));
  if (!info) {
    return std::nullopt;
  }
  check(info->data_len != 0, "a decoded reference has a length");
  const auto wire = info->to_wire();
  auto again = ShmBufInfo::from_wire(qurel::buffers::QSlice::copy_of(wire.bytes()));
  check(again.has_value() && *again == *info, "a reference survives its own wire form");
  return *info;
}

void read(ShmBufInfo info, const std::uint8_t* overrides, std::uint8_t flags) {
  auto& state = live();
  auto& header = state.buffer->inner().metadata().owned().header();
  const auto saved = header.data_descriptor();
  if (flags & 1) {
    info.metadata = state.buffer->inner().info().metadata;
  }
  if (flags & 2) {
    info.generation = header.generation.load();
  }
  if (flags & 4) {
    header.protocol.store(overrides[0]);
    header.chunk.store(le32(overrides + 1));
  }
  if (flags & 8) {
    header.segment.store(le32(overrides + 5));
  }
  const auto count = header.refcount.load();
  header.refcount.fetch_add(1);  // as the sender of the reference would have
  auto buffer = state.reader->read_shmbuf(info);
  if (buffer) {
    auto attached = state.reader->ensure_data_segment(header.protocol.load(), header.segment.load());
    check(attached.has_value(), "a read buffer's segment is attached");
    const auto* base = *(*attached)->map(0);
    const auto bytes = (*buffer)->bytes();
    check(bytes.size() == info.data_len, "a read buffer has the reference's length");
    check(bytes.data() >= base && bytes.size() <= (*attached)->len() &&
              static_cast<std::size_t>(bytes.data() - base) <= (*attached)->len() - bytes.size(),
          "a read buffer lies inside its data segment");
    volatile std::uint8_t sink = 0;
    for (const auto b : bytes) {
      sink = sink ^ b;
    }
    buffer->reset();
  } else if ((flags & 1) != 0) {
    header.refcount.fetch_sub(1);  // refused: the watchdogs would settle the sender's count
  }
  if ((flags & 1) != 0) {
    check(header.refcount.load() == count, "the live header's count ends where it started");
  } else {
    header.refcount.store(count);  // the reference named another header: nothing of ours
  }
  header.protocol.store(kPosixProtocolId);
  header.set_data_descriptor(saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size < 10) {
    (void)decode(input);
    return 0;
  }
  if (auto info = decode(input.subspan(10))) {
    read(*info, data + 1, data[0]);
  }
  return 0;
}
