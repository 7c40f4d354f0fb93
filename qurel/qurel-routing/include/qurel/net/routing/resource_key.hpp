// ResourceKeyHash and ResourceKeyEqual: two resources are the same when they are the same
// object or their full key expressions are equal. Every set or map keyed by resource, in the
// core and in the strategies, uses them (ResourceMap<V>, ResourceSet). The hash is the
// resource's cached hash of its full expression. A null handle equals only a null handle.
// Thread safety: a resource's expression never changes, so both may run on any thread.
#pragma once

#include <qurel/net/routing/fwd.hpp>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace qurel::net::routing {

struct ResourceKeyHash {
  std::size_t operator()(const std::shared_ptr<Resource>& res) const noexcept;
};

struct ResourceKeyEqual {
  bool operator()(const std::shared_ptr<Resource>& a, const std::shared_ptr<Resource>& b) const noexcept;
};

template <class V>
using ResourceMap = std::unordered_map<std::shared_ptr<Resource>, V, ResourceKeyHash, ResourceKeyEqual>;
using ResourceSet = std::unordered_set<std::shared_ptr<Resource>, ResourceKeyHash, ResourceKeyEqual>;

}  // namespace qurel::net::routing
