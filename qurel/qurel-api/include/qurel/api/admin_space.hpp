// The node admin space's starter: what a runtime builder is given (admin_space_starter) so that
// the built node runs its admin space when its adminspace section is enabled. Session::new_
// gives it to every runtime it builds; a runtime built without a session runs no admin space
// unless its builder is given this.
// Thread safety: call once per runtime, from any thread.
#pragma once

namespace qurel::net::runtime {
class Runtime;
}  // namespace qurel::net::runtime

namespace qurel::adminspace {

// Starts the admin space of the built `runtime`: its face in routing, its queryable over
// "@/<id>/<role>/**" and its subscriber over "@/<id>/<role>/config/**".
void start(const net::runtime::Runtime& runtime);

}  // namespace qurel::adminspace
