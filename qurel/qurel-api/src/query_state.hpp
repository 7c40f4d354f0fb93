// The session side of gets: the record of a pending get, and the operations that end one.
// Private to the library.
#pragma once

#include <qurel/api/query.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qurel {

class SessionInner;

struct QueryState {
  // Finals still expected: 2 for destination Any (routing's and the local one), else 1.
  std::size_t nb_final = 1;
  KeyExpr key_expr;
  std::string parameters;
  // Never Auto.
  ConsolidationMode reception_mode = ConsolidationMode::Latest;
  // Held replies by key text (Monotonic: the last delivered; Latest: the one to deliver at the
  // end); absent for None.
  std::optional<std::map<std::string, Reply, std::less<>>> replies;
  Callback<Reply> callback;
  // The deadline queued for this state (a wrapped id's older deadline does not match it).
  std::chrono::steady_clock::time_point deadline;
};

// Auto: None when `parameters` hold "_time" (whatever its value), else Latest; others as given.
ConsolidationMode resolve_consolidation(ConsolidationMode mode, std::string_view parameters);

// Removes the pending get `id`; dropping it ends its stream with nothing more delivered.
// Errors: "Unable to find query {id}".
QResult<void> cancel_query(SessionInner& inner, std::uint32_t id);

// True when `parameters` hold "_anyke" (with or without a value): replies on any key go.
bool accepts_any_key(std::string_view parameters);

}  // namespace qurel
