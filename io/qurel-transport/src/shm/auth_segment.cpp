#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/shm/os_random.hpp>
#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>

#include <atomic>

namespace qurel::transport {

namespace {

constexpr std::size_t kWord = sizeof(std::uint64_t);
constexpr std::size_t kHeaderBytes = 3 * kWord;  // count, challenge, version

std::atomic_ref<std::uint64_t> word_at(const qurel::shm::PosixShmSegment& segment, std::size_t index) {
  // The mapping starts on a page boundary: every word is aligned.
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(segment.address() + index * kWord));
}

}  // namespace

AuthSegment::AuthSegment(std::shared_ptr<const qurel::shm::PosixShmSegment> segment) : segment_(std::move(segment)) {}

std::uint32_t AuthSegment::id() const { return segment_->id(); }

std::size_t AuthSegment::len() const { return segment_->len(); }

QResult<AuthSegment> AuthSegment::open(std::uint32_t id) {
  auto segment = QTRY(qurel::shm::PosixShmSegment::open(id));
  if (segment->len() < kHeaderBytes) {
    return std::unexpected(QERR("SHM auth segment is too small, maybe the other side is using an incompatible SHM version?"));
  }
  return AuthSegment(std::move(segment));
}

std::uint64_t AuthSegment::word(std::size_t index) const {
  QUREL_ASSERT((index + 1) * kWord <= segment_->len(), "auth segment words are read within the mapping");
  return word_at(*segment_, index).load(std::memory_order_relaxed);
}

std::uint64_t AuthSegment::challenge() const { return ~word(1); }

std::uint64_t AuthSegment::version() const { return word(2); }

bool AuthSegment::validate_challenge(std::uint64_t received, std::string_view label) const {
  const std::uint64_t expected = challenge();
  if (received != expected) {
    QLOG(debug, "qurel_transport::shm", "{} Challenge mismatch: expected: {}, found in shm: {}.", label, received,
         expected);
    return false;
  }
  if (const std::uint64_t theirs = version(); theirs != kShmAuthVersion) {
    QLOG(debug, "qurel_transport::shm", "{} Version mismatch: ours: {}, theirs: {}.", label, kShmAuthVersion, theirs);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> AuthSegment::protocols() const {
  // The count is the peer's to write: read it once, and trust it only as far as the mapping goes.
  const std::uint64_t count = word(0);
  const std::uint64_t room = (segment_->len() - kHeaderBytes) / kWord;
  if (count > room) {
    QLOG(trace, "qurel_transport::shm",
         "SHM auth segment {} lists {} protocol ids but its {} bytes hold at most {}: shared memory stays off",
         segment_->id(), count, segment_->len(), room);
    return std::nullopt;
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ids.push_back(static_cast<std::uint32_t>(word(3 + i)));
  }
  return ids;
}

QResult<AuthUnicast> AuthUnicast::create(std::span<const std::uint32_t> protocols) {
  auto segment = QTRY(qurel::shm::PosixShmSegment::create(kHeaderBytes + kWord * protocols.size()));
  word_at(*segment, 0).store(protocols.size(), std::memory_order_relaxed);
  word_at(*segment, 1).store(~qurel::shm::os_random_u64(), std::memory_order_relaxed);
  word_at(*segment, 2).store(kShmAuthVersion, std::memory_order_relaxed);
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    word_at(*segment, 3 + i).store(protocols[i], std::memory_order_relaxed);
  }
  return AuthUnicast(AuthSegment(std::move(segment)));
}

}  // namespace qurel::transport
