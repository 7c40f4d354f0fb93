// ShmClient: how this process attaches other processes' data segments of one shared-memory
// protocol (its id). The client storage keeps one per protocol and asks it on the first
// reference to a segment it has not attached yet.
// Thread safety: attach() may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/shm_segment.hpp>

#include <cstdint>
#include <memory>

namespace qurel::shm {

class ShmClient {
 public:
  virtual ~ShmClient() = default;

  // The protocol id this client serves.
  virtual std::uint32_t id() const = 0;
  // Attaches data segment `segment` (an id a partner named). Errors: the segment cannot be
  // opened; the reference that named it is dropped.
  virtual QResult<std::shared_ptr<ShmSegment>> attach(std::uint32_t segment) const = 0;

 protected:
  ShmClient() = default;
  ShmClient(const ShmClient&) = default;
  ShmClient& operator=(const ShmClient&) = default;
};

// The POSIX client: protocol 0, segments opened by id.
class PosixShmClient final : public ShmClient {
 public:
  std::uint32_t id() const override;
  QResult<std::shared_ptr<ShmSegment>> attach(std::uint32_t segment) const override;
};

}  // namespace qurel::shm
