// The first steps of declaring an entity with a callback, shared by the entity kinds. Private
// to the library.
#pragma once

#include <qurel/api/handlers/callback.hpp>

#include <cstdint>
#include <optional>

#include "session_inner.hpp"

namespace qurel {

// Under the state's write lock `state`: takes the routing face (with the session's span) into
// `face`, ties `callback` to the session's callback group and the entity's `notifier`, and
// draws the entity's id. Errors: SessionClosedError (nothing tied, no id drawn).
template <class T>
QResult<std::uint32_t> begin_entity_declaration(SessionInner& inner, const SessionState& state,
                                                std::optional<FaceGuard>& face, Callback<T>& callback,
                                                std::optional<SyncGroupNotifier> notifier) {
  QResult<FaceGuard> taken = state.primitives();
  if (!taken) return std::unexpected(std::move(taken.error()));
  face.emplace(std::move(*taken));
  register_callback_drop_notifier(inner.callback_sync_group, std::move(notifier), callback);
  return inner.runtime->next_id();
}

}  // namespace qurel
