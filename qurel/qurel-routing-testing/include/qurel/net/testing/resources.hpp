// Registering key expressions in a node's resource tree the way a declaration does: under the
// control mutex, look the node up and compute its matches under the read lock, then create and
// register it under the write lock. For tests and benchmarks that need a populated tree before
// (or without) the declaration dispatch.
// Thread safety: takes the node's routing locks itself; call it with none held.
#pragma once

#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <memory>
#include <string_view>

namespace qurel::net::testing {

// The registered resource of `expr` (from the root; created and matched when needed). An
// invalid expression still gets its resource, with itself as its only match.
std::shared_ptr<routing::Resource> register_resource(routing::TablesLock& tables, std::string_view expr);

}  // namespace qurel::net::testing
