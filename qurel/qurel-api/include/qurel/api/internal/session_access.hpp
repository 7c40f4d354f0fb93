// SessionAccess: the way from the application's session handles to what the library keeps
// private, for the library's own sources, its tests and the session benchmark: the shared core
// of a session (its definition stays in src/), the end of a pending get, and the node under a
// session: the runtime it runs over and the id of its face in that runtime's routing (with it,
// the runtime's matching status of what the session declares).
// Thread safety: every function may be called from any thread; a returned reference lives as
// long as the handle it was read from.
#pragma once

#include <qurel/api/session.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qurel::net::runtime {
class IRuntime;
}  // namespace qurel::net::runtime

namespace qurel {

struct SessionAccess {
  static const std::shared_ptr<SessionInner>& inner(const Session& session) { return session.inner_; }
  static const std::shared_ptr<SessionInner>& inner(const WeakSession& session) { return session.inner_; }

  static QResult<void> cancel_query(const Session& session, std::uint32_t id) { return session.cancel_query(id); }

  static const std::shared_ptr<net::runtime::IRuntime>& runtime(const Session& session);
  static std::size_t face_id(const Session& session);
};

}  // namespace qurel
