// What benchmarks read of the node under a session, whose state stays private to the library:
// the runtime the session runs over and the id of its face in that runtime's routing (with it,
// the runtime's matching status of what the session declares).
// Thread safety: both may be called from any thread; the runtime lives as long as a handle on it.
#pragma once

#include <cstddef>
#include <memory>

namespace qurel::net::runtime {
class IRuntime;
}  // namespace qurel::net::runtime

namespace qurel {

class Session;

const std::shared_ptr<net::runtime::IRuntime>& runtime_of(const Session& session);
std::size_t face_id_of(const Session& session);

}  // namespace qurel
