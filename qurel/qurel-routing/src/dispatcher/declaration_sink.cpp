#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::net::routing {

void DeclarationSink::operator()(std::shared_ptr<primitives::EPrimitives> dst, RoutingContext<message::Declare> decl) {
  QUREL_ASSERT(refusal_.empty(), refusal_);
  pending_.push_back(Pending{std::move(dst), std::move(decl)});
}

void DeclarationSink::forward_interest(std::shared_ptr<primitives::EPrimitives> dst,
                                       RoutingContext<message::Interest> interest) {
  interests_.push_back(PendingInterest{std::move(dst), std::move(interest)});
}

void DeclarationSink::deliver() {
  std::vector<std::function<void()>> deferred = std::move(deferred_);
  deferred_.clear();
  for (std::function<void()>& push : deferred) push();
  std::deque<Pending> pending = std::move(pending_);
  pending_.clear();
  std::vector<PendingInterest> interests = std::move(interests_);
  interests_.clear();
  for (Pending& p : pending) {
    p.dst->send_declare(p.decl);
  }
  for (PendingInterest& p : interests) {
    p.dst->send_interest(p.interest);
  }
}

}  // namespace qurel::net::routing
