// Pending current interests: the wait of a current interest that a strategy forwarded upstream
// for the upstream side's DeclareFinal. The requester gets exactly one DeclareFinal, when the
// last pending entry that holds a share of its CurrentInterest ends: the upstream DeclareFinal
// (the strategy's route_declare_final), the interests timeout (the entry's clean-up task) or
// the close of the upstream face (finalize_pending_interests), whichever removes the entry
// first; later events for the same id find nothing and do nothing.
//  - make_pending_current_interest: a pending entry on `face` holding one share of `interest`,
//    with two child tokens of the face's task controller. The strategy records it for the face
//    in the InterestBook (the control mutex's value), then starts its clean-up task with
//    CurrentInterestCleanup::spawn_interest_clean_up_task.
//  - release_pending_interest: ends one removed entry: cancels its cancellation token (its
//    clean-up task ends quietly) and releases its share; true for the entry that released the
//    last share, whose requester is then owed its DeclareFinal. The termination token is not
//    cancelled.
//  - finalize_pending_interest: release_pending_interest, and for the last share the
//    requester's DeclareFinal given to `sink`.
//  - finalize_pending_interests: takes every pending entry of `face` out of the book and
//    finalizes each (face close).
//  - CurrentInterestCleanup: the clean-up task of one entry: it waits for the first of the
//    timeout, the entry's cancellation token and its termination token; the timeout removes the
//    entry under the control mutex alone, warns, and sends the requester's DeclareFinal with no
//    lock held; the termination token does the same without the warning; the cancellation
//    token ends it with nothing done.
//  - declare_final_of: the Declare { interest id, DeclareFinal } with the default declaration
//    extensions, as strategies send it.
// Thread safety: every function may be called from any thread; the pending entries are the
// control mutex's value, so a function given the book runs under that mutex.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/interest_book.hpp>

#include <chrono>
#include <memory>

namespace qurel::net::routing {

PendingCurrentInterest make_pending_current_interest(const FaceState& face,
                                                     std::shared_ptr<hat::CurrentInterest> interest);
bool release_pending_interest(PendingCurrentInterest& entry);
void finalize_pending_interest(PendingCurrentInterest entry, DeclarationSink& sink);
void finalize_pending_interests(InterestBook& book, const FaceState& face, DeclarationSink& sink);

message::Declare declare_final_of(message::InterestId interest_id);

struct CurrentInterestCleanup {
  std::chrono::milliseconds interests_timeout{0};
  std::shared_ptr<TablesLock> tables;
  std::weak_ptr<FaceState> face;
  message::InterestId id = 0;

  // Starts the clean-up task of the entry `id` of `face`; nothing when the face has no such
  // entry.
  static void spawn_interest_clean_up_task(const InterestBook& book, const std::shared_ptr<FaceState>& face,
                                           const std::shared_ptr<TablesLock>& tables, message::InterestId id,
                                           std::chrono::milliseconds timeout);
  // Removes the entry and finalizes it (warning first when `log`); nothing when it is gone.
  // Takes the control mutex: call it with no routing lock held.
  void execute(bool log) const;
  // The timeout's action: execute(true).
  void run() const { execute(true); }
};

}  // namespace qurel::net::routing
