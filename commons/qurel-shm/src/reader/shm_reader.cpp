#include <qurel/shm/shm_reader.hpp>
#include <qurel/shm/subscription.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>

#include "shm_log.hpp"

#include <atomic>

namespace qurel::shm {

QResult<ShmReader> ShmReader::over_global_storage() {
  auto storage = QTRY(global_client_storage().use());
  return ShmReader(*storage);
}

QResult<std::shared_ptr<ShmBufInner>> ShmReader::read_shmbuf(const ShmBufInfo& info) const {
  OwnedMetadataDescriptor owned = QTRY([&]() -> QResult<OwnedMetadataDescriptor> {
    auto subscription = QTRY(global_metadata_subscription().use());
    return subscription->link(info.metadata);
  }());
  // Confirmed from here on: the allocating process keeps the chunk while we look at it.
  ConfirmedDescriptor confirmed = QTRY([&]() -> QResult<ConfirmedDescriptor> {
    auto confirmator = QTRY(global_confirmator().use());
    return confirmator->add(owned);
  }());

  auto& header = owned.header();
  const auto protocol = header.protocol.load(std::memory_order_relaxed);
  const auto segment_id = header.segment.load(std::memory_order_relaxed);
  const auto chunk = header.chunk.load(std::memory_order_relaxed);
  auto segment = QTRY(storage_->ensure_data_segment(protocol, segment_id));

  // The partner wrote both the chunk's offset and the length: the bytes must lie inside the
  // segment we mapped, or reading them would reach past it.
  const std::size_t len = segment->len();
  if (chunk > len || info.data_len > len - chunk) {
    return std::unexpected(QERR("SHM reference outside its data segment: chunk {} + data_len {} exceeds the {} bytes "
                                "of segment {}",
                                chunk, info.data_len, len, segment_id));
  }
  std::uint8_t* address = QTRY(segment->map(chunk));

  // A stale reference: the header went back to its storage (and maybe to another chunk, whose
  // count is not ours to change), or nobody confirmed the chunk in time. Told before a handle
  // exists, so the refusal gives back no count.
  if (header.watchdog_invalidated.load(std::memory_order_acquire) ||
      header.generation.load(std::memory_order_acquire) != info.generation) {
    SHM_LOG(trace, reader, "Refused stale {}", info);
    return std::unexpected(QERR("Buffer is invalidated"));
  }
  return std::make_shared<ShmBufInner>(std::move(confirmed), PtrInSegment{std::move(segment), address}, info);
}

}  // namespace qurel::shm
