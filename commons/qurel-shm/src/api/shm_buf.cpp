#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/shm/shm_buf.hpp>

#include "shm_log.hpp"

#include <atomic>

namespace qurel::shm {

buffers::ShmRefBytes ShmBufInfo::to_wire() const {
  buffers::ShmRefBytes out;
  std::size_t n = 0;
  for (const std::uint64_t value : {std::uint64_t{data_len}, std::uint64_t{metadata.id},
                                    std::uint64_t{metadata.index}, std::uint64_t{generation}}) {
    n += codec::Qurel080::encode_varint(value, out.data.data() + n);
  }
  out.len = static_cast<std::uint8_t>(n);
  return out;
}

QResult<ShmBufInfo> ShmBufInfo::from_wire(buffers::QSlice bytes) {
  using codec::Qurel080;
  buffers::QSliceReader reader(bytes);
  auto data_len = Qurel080::read_varint(reader);
  auto id = Qurel080::read_varint_low<std::uint16_t>(reader);
  auto index = Qurel080::read_varint_low<std::uint16_t>(reader);
  auto generation = Qurel080::read_varint_low<std::uint32_t>(reader);
  if (!data_len || !id || !index || !generation || *data_len == 0 || reader.can_read()) {
    return std::unexpected(QERR("{}", DidntRead{}));
  }
  return ShmBufInfo{.data_len = *data_len, .metadata = {*id, *index}, .generation = *generation};
}

ShmBufInner::~ShmBufInner() {
  // This handle's count; the confirmation and the segments go with the members.
  metadata_.owned().header().refcount.fetch_sub(1, std::memory_order_acq_rel);
}

std::span<const std::uint8_t> ShmBufInner::bytes() const {
  SHM_LOG(trace, buffer, "ShmBufInner::as_slice() == len = {}", info_.data_len);
  return {buf_.ptr, info_.data_len};
}

void ShmBufInner::commit_reference() const {
  metadata_.owned().header().refcount.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t ShmBufInner::protocol() const {
  return metadata_.owned().header().protocol.load(std::memory_order_relaxed);
}

buffers::QSlice qslice_from(QShm buffer) {
  return buffers::QSlice::from_buffer(std::shared_ptr<const buffers::SliceBuffer>(buffer.shared()));
}

}  // namespace qurel::shm
