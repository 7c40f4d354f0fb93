// The shared-memory auth segment of the handshake: a small POSIX segment that proves two
// nodes map each other's memory. Layout, in 64-bit words of host byte order: word 0 the
// number n of protocol ids, word 1 the challenge with every bit inverted, word 2 the version
// (1), words 3 .. 3+n-1 the protocol ids, each zero-extended; 24 + 8n bytes in all.
//  AuthUnicast — this node's own segment, created once per transport manager and only read
//                after that (by any number of handshakes and by peers);
//  AuthSegment — a mapped auth segment, ours or a peer's. A peer's is written by the peer:
//                every read of it is checked against the mapped length.
// Thread safety: both are immutable after creation and may be read from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qurel::shm {
class PosixShmSegment;
}

namespace qurel::transport {

inline constexpr std::uint64_t kShmAuthVersion = 1;

class AuthSegment {
 public:
  // Opens the segment a peer named. Errors: the opening error of the segment; "SHM auth
  // segment is too small, maybe the other side is using an incompatible SHM version?" below
  // 24 bytes. The handshake goes on without shared memory on either.
  static QResult<AuthSegment> open(std::uint32_t id);

  explicit AuthSegment(std::shared_ptr<const qurel::shm::PosixShmSegment> segment);

  std::uint32_t id() const;
  // The mapped length.
  std::size_t len() const;
  // Word 1 inverted back.
  std::uint64_t challenge() const;
  std::uint64_t version() const;
  // True when `received` is the challenge and the version is 1; otherwise logs (debug)
  // "{label} Challenge mismatch: expected: {received}, found in shm: {challenge}." or
  // "{label} Version mismatch: ours: 1, theirs: {version}." and gives false.
  bool validate_challenge(std::uint64_t received, std::string_view label) const;
  // The protocol ids listed (low 32 bits of each word). Nothing when the count in word 0
  // exceeds what the mapped length holds: a peer's segment is then not trusted at all.
  std::optional<std::vector<std::uint32_t>> protocols() const;

 private:
  // Word `index`, which must lie within the mapping.
  std::uint64_t word(std::size_t index) const;

  std::shared_ptr<const qurel::shm::PosixShmSegment> segment_;
};

class AuthUnicast {
 public:
  // A new segment listing `protocols`, with a challenge from the operating system's random
  // source. Errors: the segment's creation error (the shared-memory context cannot be made).
  static QResult<AuthUnicast> create(std::span<const std::uint32_t> protocols);

  const AuthSegment& segment() const { return segment_; }
  std::uint32_t id() const { return segment_.id(); }
  std::uint64_t challenge() const { return segment_.challenge(); }

 private:
  explicit AuthUnicast(AuthSegment segment) : segment_(std::move(segment)) {}

  AuthSegment segment_;
};

}  // namespace qurel::transport
