// Routing operation sequences for the property test and the fuzz target: the bytes of `data`
// choose declarations and undeclarations of subscribers, queryables and tokens, key-expression
// ids, interests and their Finals, queries with replies and final replies, and closes, made by
// several session faces of one node with the test strategy, all on the calling thread (so a
// sequence replays exactly). Every face is then closed; the property is that the routing
// tables end empty: the resource tree's root has no child, no face state is alive, and the
// tables close without leaving anything behind.
// Returns the first property that did not hold, or an empty string.
// Thread safety: each call builds and ends its own node.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qurel::net::testing {

std::string run_routing_ops(std::span<const std::uint8_t> data);

}  // namespace qurel::net::testing
