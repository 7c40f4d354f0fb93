#include <qurel/net/routing/interests.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/duration.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/race.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace qurel::net::routing {

namespace detail::pending_interest {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::interests";

// 0 when `cancellation` is cancelled first, 1 when `termination` is.
asio::awaitable<std::size_t> first_cancelled(task::CancellationToken cancellation,
                                             task::CancellationToken termination) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, cancellation_failure, termination_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, cancellation.cancelled(), asio::deferred),
          asio::co_spawn(executor, termination.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The loser's wait fails with operation_aborted: that is the group cancelling it.
  (void)cancellation_failure;
  (void)termination_failure;
  co_return order[0];
}

asio::awaitable<void> interest_timer(CurrentInterestCleanup cleanup, task::CancellationToken cancellation,
                                     task::CancellationToken termination) {
  std::optional<std::size_t> first =
      co_await task::within(first_cancelled(std::move(cancellation), std::move(termination)),
                            cleanup.interests_timeout);
  if (!first) {
    cleanup.execute(true);
  } else if (*first == 1) {
    cleanup.execute(false);
  }
}

}  // namespace detail::pending_interest

namespace dpi = detail::pending_interest;

PendingCurrentInterest* InterestBook::find(FaceId face, message::InterestId id) {
  auto slot = faces_.find(face);
  if (slot == faces_.end()) return nullptr;
  auto found = slot->second.find(id);
  return found == slot->second.end() ? nullptr : &found->second;
}

const PendingCurrentInterest* InterestBook::find(FaceId face, message::InterestId id) const {
  return const_cast<InterestBook*>(this)->find(face, id);
}

void InterestBook::insert_or_assign(FaceId face, message::InterestId id, PendingCurrentInterest entry) {
  faces_[face].insert_or_assign(id, std::move(entry));
}

std::optional<PendingCurrentInterest> InterestBook::take(FaceId face, message::InterestId id) {
  auto slot = faces_.find(face);
  if (slot == faces_.end()) return std::nullopt;
  auto found = slot->second.find(id);
  if (found == slot->second.end()) return std::nullopt;
  PendingCurrentInterest entry = std::move(found->second);
  slot->second.erase(found);
  if (slot->second.empty()) faces_.erase(slot);
  return entry;
}

InterestBook::Entries InterestBook::take_face(FaceId face) {
  auto slot = faces_.find(face);
  if (slot == faces_.end()) return {};
  Entries entries = std::move(slot->second);
  faces_.erase(slot);
  return entries;
}

message::Declare declare_final_of(message::InterestId interest_id) {
  return message::Declare{.interest_id = interest_id,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {},
                          .body = message::DeclareFinal{}};
}

PendingCurrentInterest make_pending_current_interest(const FaceState& face,
                                                     std::shared_ptr<hat::CurrentInterest> interest) {
  interest->add_share();
  return PendingCurrentInterest{
      std::move(interest),
      std::make_shared<task::CancellationToken>(face.task_controller->get_cancellation_token()),
      std::make_shared<task::CancellationToken>(face.task_controller->get_cancellation_token())};
}

bool release_pending_interest(PendingCurrentInterest& entry) {
  entry.cancellation_token->cancel();
  const bool last = entry.interest->release_share();
  entry.cancellation_token.reset();
  entry.termination_token.reset();
  return last;
}

void finalize_pending_interest(PendingCurrentInterest entry, DeclarationSink& sink) {
  if (!release_pending_interest(entry)) return;
  const hat::CurrentInterest& interest = *entry.interest;
  const std::shared_ptr<FaceState>* src = interest.src.as_face();
  QUREL_ASSERT(src != nullptr, "interest source remote should be a face");
  QLOG(debug, dpi::kTarget, "{}:{} Propagate DeclareFinal", (*src)->to_string(), interest.src_interest_id);
  sink((*src)->primitives, RoutingContext<message::Declare>(declare_final_of(interest.src_interest_id)));
}

void finalize_pending_interests(InterestBook& book, const FaceState& face, DeclarationSink& sink) {
  for (auto& [id, entry] : book.take_face(face.id)) finalize_pending_interest(std::move(entry), sink);
}

void CurrentInterestCleanup::spawn_interest_clean_up_task(const InterestBook& book,
                                                          const std::shared_ptr<FaceState>& face,
                                                          const std::shared_ptr<TablesLock>& tables,
                                                          message::InterestId id, std::chrono::milliseconds timeout) {
  CurrentInterestCleanup cleanup{timeout, tables, face, id};
  const PendingCurrentInterest* found = book.find(face->id, id);
  if (found == nullptr) return;
  task::CancellationToken cancellation = *found->cancellation_token;
  task::CancellationToken termination = *found->termination_token;
  face->task_controller->spawn_with_rt(
      runtime::QRuntime::Net,
      dpi::interest_timer(std::move(cleanup), std::move(cancellation), std::move(termination)));
}

void CurrentInterestCleanup::execute(bool log) const {
  std::shared_ptr<FaceState> upstream = face.lock();
  if (!upstream) return;
  std::optional<PendingCurrentInterest> entry;
  {
    auto ctrl = tables->ctrl_lock.lock(kCtrlLockPoisoned);
    entry = ctrl->take(upstream->id, id);
    if (!entry) return;
  }
  if (log) {
    const hat::CurrentInterest& interest = *entry->interest;
    QLOG(warn, dpi::kTarget, "{}:{} Didn't receive DeclareFinal for interest {}:{}: Timeout({})!",
         upstream->to_string(), id, fmt::format("Some({:?})", interest.src), interest.src_interest_id,
         log::LogDuration{interests_timeout});
  }
  DeclarationSink sink;
  finalize_pending_interest(std::move(*entry), sink);
  sink.deliver();
}

}  // namespace qurel::net::routing
