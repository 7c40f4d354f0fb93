// The state store: a robot's retained key/value state on the fabric, under
// "velko/{org}/{robot}/state". Every write is cached and published at once on
// "{state key}/{entry key}" (an entry key may hold "/"); a queryable on "{state key}/**"
// answers later askers from the cache, so an operator that joins late fetches the current
// state with one query. Reads by the owner are local.
//  - The cache and the query task outlive the store: dropping a StateStore does not stop its
//    task, which keeps answering with the values last written until the stack session closes.
//    A second store for the same robot answers too, a dropped one with the values it last held.
//  - With the session's cipher every published value and every reply is sealed to its own full
//    key, a reply afresh each time.
//  - The empty entry key is cached and read back by get, but "{state key}/" is no key
//    expression: it is never published nor returned to queries.
// Errors are Error values: a Qurel error carries the stack's text.
// Thread safety: copies share the cache; every member may be called from any thread. The cache
// lock is held only to change the map or copy entries out, never across sealing or sending.
#pragma once

#include <velko/core/error.hpp>
#include <velko/core/session.hpp>
#include <velko/core/spawn_logged.hpp>

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core {

namespace detail {
struct StateCache;
}  // namespace detail

class StateStore {
 public:
  // The store of `robot` on `session`, its query task spawned on the caller's executor (its
  // failure is logged). Nothing is published. Errors: Qurel when the queryable cannot be
  // declared (a robot name holding "*", a closed session); no task is started then.
  static qurel::asio::awaitable<Result<StateStore>> declare(Session session, std::string robot);

  const std::string& robot() const { return robot_; }
  // "velko/{org}/{robot}/state".
  const std::string& state_key() const { return state_key_; }

  // Caches `value` under `key`, then publishes it on "{state key}/{key}" (priority Data, not
  // express, congestion control Drop, sealed with the session's cipher). Errors: those of
  // Session::put; the cache keeps the value either way.
  Result<void> set_bytes(std::string_view key, std::span<const std::uint8_t> value) const;
  // The cached value of `key`; nothing when it is not cached.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Removes `key` from the cache, then sends a delete on its full key (priority Data, not
  // express, reliable, congestion control Drop), whether or not it was cached. Errors: Qurel
  // (an invalid full key included); the key is removed either way.
  Result<void> delete_(std::string_view key) const;

 private:
  StateStore(Session session, std::string robot, std::string state_key, std::shared_ptr<detail::StateCache> cache,
             SpawnHandle task);

  Session session_;
  std::string robot_;
  std::string state_key_;
  std::shared_ptr<detail::StateCache> cache_;
  SpawnHandle task_;
};

}  // namespace velko::core
