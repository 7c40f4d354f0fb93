// InterestBook: the current interests this node forwarded on each face and whose DeclareFinal
// it awaits (the pending current interests), by face and interest id. It is the value of the
// tables' control mutex (TablesLock::ctrl_lock), so an entry is reached only with that mutex
// held; a strategy reaches it through its DispatchContext. A face's close takes its entries out
// (finalize_pending_interests). The mechanism that fills and ends the entries is in
// interests.hpp.
// Thread safety: none of its own; guarded by the control mutex.
#pragma once

#include <qurel/message/interest.hpp>
#include <qurel/net/routing/fwd.hpp>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qurel::task {
class CancellationToken;
}  // namespace qurel::task

namespace qurel::net::routing {

namespace hat {
class CurrentInterest;
}  // namespace hat

// A forwarded current interest whose DeclareFinal is awaited from the face: a share of the
// shared CurrentInterest and two child tokens of the face's task controller.
struct PendingCurrentInterest {
  std::shared_ptr<hat::CurrentInterest> interest;
  // Cancelled when the entry is finalised: its timeout task ends quietly.
  std::shared_ptr<task::CancellationToken> cancellation_token;
  std::shared_ptr<task::CancellationToken> termination_token;
};

class InterestBook {
 public:
  using Entries = std::unordered_map<message::InterestId, PendingCurrentInterest>;

  // The entry `id` pending on `face`; null when there is none.
  PendingCurrentInterest* find(FaceId face, message::InterestId id);
  const PendingCurrentInterest* find(FaceId face, message::InterestId id) const;
  bool contains(FaceId face, message::InterestId id) const { return find(face, id) != nullptr; }
  // No entry pends on `face`.
  bool empty(FaceId face) const { return faces_.find(face) == faces_.end(); }

  // Records `entry` under `id` on `face`, in place of any entry there.
  void insert_or_assign(FaceId face, message::InterestId id, PendingCurrentInterest entry);
  // Takes the entry `id` of `face` out of the book; none when there is none.
  std::optional<PendingCurrentInterest> take(FaceId face, message::InterestId id);
  // Takes every entry of `face` out of the book.
  Entries take_face(FaceId face);
  // Takes every entry of every face out of the book.
  std::unordered_map<FaceId, Entries> take_all() { return std::exchange(faces_, {}); }

 private:
  // A face with no entry has no slot.
  std::unordered_map<FaceId, Entries> faces_;
};

}  // namespace qurel::net::routing
