// The declaration step of the state tasks (velko/network/state.hpp) behind an interface, so that
// the library's tests can refuse one of the two declarations: on a real session a key that a
// publisher accepts is accepted by a queryable too.
// Thread safety: implementations are called from the tasks' executors, one call at a time per
// task; session_entities() is immutable.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/spawn_logged.hpp>

#include <qurel/api/publisher.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::network::state::internal {

class StateEntities {
 public:
  virtual ~StateEntities() = default;
  // A publisher on `key` with the default settings. Errors: the session's (invalid key, closed).
  virtual qurel::QResult<qurel::Publisher> declare_publisher(const qurel::Session& session,
                                                             std::string_view key) const = 0;
  // A complete queryable on `key` with the default FIFO handler. Errors: the session's.
  virtual qurel::QResult<qurel::Queryable> declare_queryable(const qurel::Session& session,
                                                             std::string_view key) const = 0;
};

// The declarations the session itself makes.
std::shared_ptr<const StateEntities> session_entities();

// spawn_bytes_state with its declarations made by `entities`.
core::SpawnHandle spawn_bytes_state(std::shared_ptr<const StateEntities> entities,
                                    const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                    std::string key, std::vector<std::uint8_t> bytes,
                                    std::optional<core::E2eCipher> cipher);

// The periodic task of spawn_periodic_json_state, over the document's bytes, with its
// declarations made by `entities`.
core::SpawnHandle spawn_periodic_bytes_state(std::shared_ptr<const StateEntities> entities,
                                             const boost::asio::any_io_executor& executor,
                                             const qurel::Session& session, std::string key,
                                             std::vector<std::uint8_t> bytes,
                                             std::chrono::steady_clock::duration period,
                                             std::optional<core::E2eCipher> cipher);

}  // namespace velko::network::state::internal
