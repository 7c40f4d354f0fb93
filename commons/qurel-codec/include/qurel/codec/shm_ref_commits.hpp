// ShmRefCommits: the shared-memory references written during one message write, counted in
// their chunks only when the whole message was written. A write that fails (and is rolled
// back, then retried in another batch) must not count: nobody would ever release that count,
// and the chunk would never be collected.
// Use write_committing() around a whole-message write, and write_shm_reference() for each
// payload slice of the shared-memory kind.
// Thread safety: one write, one thread.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/shm_reference.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/codec/qurel080.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace qurel::codec {

class ShmRefCommits {
 public:
  ShmRefCommits() = default;
  // Forgets what was not committed: that write did not go out.
  ~ShmRefCommits() = default;
  ShmRefCommits(const ShmRefCommits&) = delete;
  ShmRefCommits& operator=(const ShmRefCommits&) = delete;

  // Remembers one written reference to `buffer`, which must have a shm_reference().
  void add(std::shared_ptr<const buffers::SliceBuffer> buffer) {
    if (!pending_) pending_ = std::make_unique<Buffers>();
    pending_->push_back(std::move(buffer));
  }
  // Counts every remembered reference once and forgets them.
  void commit() {
    if (pending_) commit_pending();
  }
  // Forgets them without counting.
  void discard() { pending_.reset(); }
  std::size_t pending() const { return pending_ ? pending_->size() : 0; }

 private:
  using Buffers = std::vector<std::shared_ptr<const buffers::SliceBuffer>>;

  void commit_pending();

  // Made on the first reference: the usual write (no shared-memory payload) makes and frees
  // nothing but a null pointer.
  std::unique_ptr<Buffers> pending_;
};

// Writes the reference bytes of a slice of the shared-memory kind and remembers the commit.
// Errors: DidntWrite when the writer is full, or the slice's buffer is not in shared memory.
template <ByteWriter W>
WriteResult write_shm_reference(W& w, const QSlice& slice, ShmRefCommits& commits) {
  const buffers::ShmReference* shm = slice.buffer() ? slice.buffer()->shm_reference() : nullptr;
  if (shm == nullptr) return didnt_write();
  auto ref = shm->reference_bytes();
  if (!w.write_exact(ref.bytes())) return didnt_write();
  commits.add(slice.buffer());
  return {};
}

// Runs write(ShmRefCommits&) -> WriteResult and commits its references only when it succeeded.
template <class Write>
WriteResult write_committing(Write&& write) {
  ShmRefCommits commits;
  WriteResult result = std::forward<Write>(write)(commits);
  if (result) commits.commit();
  return result;
}

}  // namespace qurel::codec
