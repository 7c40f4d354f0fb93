// Fuzz target for a received batch as the transport link hands it over: the first input byte
// picks the batch configuration (bit 0 streamed, bit 1 compression, bit 2 an mtu of 65535
// instead of 2048), the rest is the batch. RBatch::initialize strips prefix and header and
// decompresses; then its transport messages are decoded until the end or the first failure.
// Oracles besides the sanitizers:
//  1. an initialized payload is no longer than the received bytes, or than the mtu when it
//     was decompressed;
//  2. a decoded message consumes at least one byte; a failed decode consumes none.
#include "fuzz_check.hpp"

#include <qurel/buffers/qslice.hpp>
#include <qurel/transport/internal/common/batch.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace {

using qurel::fuzz::check;
using namespace qurel::transport;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BatchConfig config{.mtu = static_cast<std::uint16_t>((data[0] & 0x04) != 0 ? 65535 : 2048),
                           .is_streamed = (data[0] & 0x01) != 0,
                           .is_compression = (data[0] & 0x02) != 0};
  const std::span<const std::uint8_t> wire(data + 1, size - 1);
  RBatch batch(config, qurel::buffers::QSlice::copy_of(wire));
  bool decompressed = false;
  const auto init = batch.initialize([&] {
    decompressed = true;
    return RxBuffer::unpooled(config.mtu);
  });
  if (!init) return 0;
  check(batch.payload().len() <= (decompressed ? config.mtu : wire.size()), "the payload outgrew its source");
  while (!batch.is_empty()) {
    const std::size_t before = batch.payload().len();
    auto m = batch.decode();
    if (!m) {
      check(batch.payload().len() == before, "a failed decode consumed bytes");
      break;
    }
    check(batch.payload().len() < before, "a decoded message consumed nothing");
  }
  return 0;
}
