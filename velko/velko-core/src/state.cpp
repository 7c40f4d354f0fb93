#include <velko/core/state.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include <map>
#include <utility>

namespace velko::core {

namespace asio = qurel::asio;

namespace detail {

using StateEntries = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Shared by a store, its copies and its query task.
struct StateCache {
  qurel::sync::Mutex<StateEntries> entries;
};

namespace state {

constexpr const char* kLog = "velko_core::state";
constexpr std::string_view kLockInvariant = "state cache lock poisoned";

// "{state key}/{key}".
std::string full_key(std::string_view state_key, std::string_view key) {
  std::string full;
  full.reserve(state_key.size() + 1 + key.size());
  full.append(state_key).append("/").append(key);
  return full;
}

struct Reply {
  qurel::KeyExpr key;
  std::vector<std::uint8_t> value;
};

// The cached entries whose full key is a key expression that intersects `query`, copied out.
std::vector<Reply> matching(StateCache& cache, std::string_view state_key, const qurel::KeyExpr& query) {
  std::vector<Reply> out;
  auto entries = cache.entries.lock(kLockInvariant);
  for (const auto& [key, value] : *entries) {
    auto expr = qurel::KeyExpr::try_from(full_key(state_key, key));
    if (!expr || !expr->intersects(query)) continue;
    out.push_back(Reply{std::move(*expr), value});
  }
  return out;
}

// Answers every query from the cache until the queryable's FIFO reports an error (the session
// closed). Each query finishes when it is let go.
asio::awaitable<void> answer_queries(qurel::Queryable queryable, std::shared_ptr<StateCache> cache,
                                     std::string state_key, std::optional<E2eCipher> cipher) {
  const qurel::FifoChannelHandler<qurel::Query> queries = *queryable.handler();
  for (;;) {
    auto query = co_await queries.recv_async();
    if (!query) co_return;
    for (Reply& reply : matching(*cache, state_key, query->key_expr())) {
      std::string_view full = reply.key.as_str();
      auto payload = session::outbound_payload(cipher, full, qurel::QBytes(std::move(reply.value)));
      if (!payload) {
        QLOG(warn, kLog, "state: e2e query reply failed: {}", payload.error());
        continue;
      }
      auto sent = query->reply(std::move(reply.key), std::move(*payload)).wait();
      if (!sent) QLOG(debug, kLog, "state: query reply failed: {}", Error(sent.error()));
    }
  }
}

}  // namespace state
}  // namespace detail

namespace st = detail::state;

asio::awaitable<Result<StateStore>> StateStore::declare(Session session, std::string robot) {
  std::string state_key = session.prefix() + robot + "/state";
  auto cache = std::make_shared<detail::StateCache>();
  auto queryable =
      session.stack_session().declare_queryable(qurel::KeyExpr::try_from(state_key + "/**")).complete(true).wait();
  if (!queryable) co_return std::unexpected(Error(queryable.error()));
  SpawnHandle task = spawn_logged(co_await asio::this_coro::executor,
                                  st::answer_queries(std::move(*queryable), cache, state_key, session.e2e()));
  co_return StateStore(std::move(session), std::move(robot), std::move(state_key), std::move(cache), std::move(task));
}

StateStore::StateStore(Session session, std::string robot, std::string state_key,
                       std::shared_ptr<detail::StateCache> cache, SpawnHandle task)
    : session_(std::move(session)),
      robot_(std::move(robot)),
      state_key_(std::move(state_key)),
      cache_(std::move(cache)),
      task_(std::move(task)) {}

Result<void> StateStore::set_bytes(std::string_view key, std::span<const std::uint8_t> value) const {
  std::vector<std::uint8_t> cached(value.begin(), value.end());
  {
    auto entries = cache_->entries.lock(st::kLockInvariant);
    entries->insert_or_assign(std::string(key), cached);
  }
  // The full key starts with "velko/", so the session uses it as it is.
  return session_.put(st::full_key(state_key_, key), qurel::QBytes(std::move(cached)), PutOptions{});
}

std::optional<std::vector<std::uint8_t>> StateStore::get(std::string_view key) const {
  auto entries = cache_->entries.lock(st::kLockInvariant);
  const auto found = entries->find(key);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

Result<void> StateStore::delete_(std::string_view key) const {
  {
    auto entries = cache_->entries.lock(st::kLockInvariant);
    const auto found = entries->find(key);
    if (found != entries->end()) entries->erase(found);
  }
  auto done = session_.stack_session()
                  .delete_(qurel::KeyExpr::try_from(st::full_key(state_key_, key)))
                  .express(false)
                  .reliability(qurel::Reliability::Reliable)
                  .congestion_control(qurel::CongestionControl::Drop)
                  .priority(qurel::protocol::Priority::Data)
                  .allowed_destination(qurel::Locality::Any)
                  .wait();
  if (!done) return std::unexpected(Error(done.error()));
  return {};
}

}  // namespace velko::core
