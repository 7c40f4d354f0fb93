#include <qurel/codec/shm_ref_commits.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::codec {

void ShmRefCommits::commit() {
  for (const auto& buffer : pending_) {
    const buffers::ShmReference* shm = buffer->shm_reference();
    QUREL_ASSERT(shm != nullptr, "only shared-memory buffers are remembered for a commit");
    shm->commit_reference();
  }
  pending_.clear();
}

}  // namespace qurel::codec
