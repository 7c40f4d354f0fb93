#include <qurel/codec/shm_ref_commits.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::codec {

void ShmRefCommits::commit_pending() {
  for (const auto& buffer : *pending_) {
    const buffers::ShmReference* shm = buffer->shm_reference();
    QUREL_ASSERT(shm != nullptr, "only shared-memory buffers are remembered for a commit");
    shm->commit_reference();
  }
  pending_.reset();
}

}  // namespace qurel::codec
