// Resource: a node of the key-expression tree of the routing tables. The root has the empty
// expression and no parent; every other node adds one chunk to its parent's expression (a
// child of the root has a chunk without a leading "/", every deeper chunk begins with "/", so
// a/b/c is the path a, /b, /c; the prefix "a/" gives the nodes a and "a/", the latter with the
// chunk "/"). A node is registered once it has a ResourceContext: its match list (weak handles
// of every registered resource whose expression intersects its own, itself included), one
// HatResourceContext per strategy region (the strategy's own state and that region's route
// caches) and the cache of its final data routes. Nodes made only to hold a path have none:
// they are in no match list and carry no routes. Per face, a FaceContext holds the expression
// ids exchanged with that face and the face's declarations on the key.
// Resources are always held by shared_ptr; parents and face contexts point back, so the tree
// leaves memory only through clean (per branch) or close (the whole tree, at shutdown).
// An expression is never assumed valid: a declaration with an invalid full expression still
// gets a resource (with an empty match list), and get_matches treats an invalid chunk as
// intersecting nothing.
// Thread safety: the tree has no lock of its own. make_resource, match_resource, decl_key,
// clean and close change it under the tables write lock; get_resource_ref, get_matches,
// get_best_key, matches and nonwild_prefix only read, under the read or the write lock. The
// route caches have their own locks, so the data path fills them under the read lock.
#pragma once

#include <qurel/collections/int_hash_map.hpp>
#include <qurel/collections/single_or_box_hash_set.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/message/queryable_info.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/region_map.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/sync/cache.hpp>

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::net::routing::interceptor {
class InterceptorsChain;
}  // namespace qurel::net::routing::interceptor

namespace qurel::net::routing {

// A face's cached interceptor decisions for one resource and direction (filled by the
// interceptor chain): an optional opaque value at a version.
using InterceptorCache = sync::Cache<std::optional<std::any>>;

// The DeclareKeyExpr of an id this node gave a face, while it waits in a sink to be pushed
// (resource.cpp).
struct KeyAnnouncement;

// What routing knows of one face on one resource.
class FaceContext {
 public:
  // No ids, no declaration, both finalised flags clear, empty interceptor caches.
  explicit FaceContext(std::shared_ptr<FaceState> face);

  std::shared_ptr<FaceState> face;
  // The id this node declared toward the face for this expression.
  std::optional<message::ExprId> local_expr_id;
  // Set while local_expr_id's declaration has not been pushed yet: until then the data path
  // names the key in full (the face could not resolve the id). Set and cleared under the
  // tables write lock; the announcement itself turns sent without any routing lock.
  std::shared_ptr<KeyAnnouncement> local_expr_announcement;
  // The id the face declared for this expression.
  std::optional<message::ExprId> remote_expr_id;
  bool subscriber = false;
  std::optional<message::QueryableInfoType> queryable;
  bool token = false;
  // An interest in subscribers (queryables) on this resource that this node sent to the face
  // was finalised; the route builders read it.
  bool subscriber_interest_finalized = false;
  bool queryable_interest_finalized = false;
  InterceptorCache ingress_cache;
  InterceptorCache egress_cache;
};

// One strategy region's part of a registered resource.
struct HatResourceContext {
  explicit HatResourceContext(std::unique_ptr<hat::HatContext> ctx) : ctx(std::move(ctx)) {}

  // The strategy's own state, made by its new_resource and read only by it.
  std::unique_ptr<hat::HatContext> ctx;
  // The routes this region's strategy computed, valid for the region's routes version.
  RoutesLock<DataRoute> data_routes;
  RoutesLock<QueryRoute> query_routes;
};

// The context of a registered resource.
struct ResourceContext {
  // Every registered resource whose expression intersects this one's, this one included.
  std::vector<std::weak_ptr<Resource>> matches;
  // One per region slot of the tables' strategies.
  RegionMap<std::unique_ptr<HatResourceContext>> hats;
  // The final data routes over all regions, valid for the tables' routes version.
  RoutesLock<DataRoute> data_routes;
};

class Resource {
 public:
  // A new root: empty expression, no parent.
  static std::shared_ptr<Resource> new_root();

  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource();

  // The full expression; the debug form.
  const std::string& expr() const { return expr_; }
  // This node's chunk (empty for the root).
  std::string_view chunk() const { return std::string_view(expr_.data() + suffix_, expr_.size() - suffix_); }
  // Where the chunk begins in expr(): the length of the parent's expression.
  std::size_t suffix() const { return suffix_; }
  // Null at the root, and once the node was pruned or closed.
  const std::shared_ptr<Resource>& parent() const { return parent_; }
  // The cached hash of expr().
  std::size_t hash() const { return hash_; }

  // The child with this chunk, or null.
  std::shared_ptr<Resource> child(std::string_view chunk) const;
  std::size_t child_count() const { return children_.size(); }
  // Visits every child (in no particular order).
  template <class F>
  void for_each_child(F&& f) const {
    for (const Child& c : children_) f(c.res);
  }

  // The root's cache of the combined data routes of full keys that name no resource, valid
  // for the tables' routes version and emptied whenever any resource's data routes are
  // (clear_data_routes). Null on every other node. Its own lock, taken under the tables lock.
  KeyRoutesLock* key_routes() const { return key_routes_.get(); }

  bool has_context() const { return context != nullptr; }
  // The region's part of this registered resource, or null (unregistered, or no strategy in
  // that region).
  HatResourceContext* hat_context(const Region& region) const;
  // The region strategy's own context as its type `T`; a missing or foreign one is the broken
  // invariant `invariant`.
  template <class T>
  T& hat_ctx(const Region& region, std::string_view invariant) const {
    HatResourceContext* ctx = hat_context(region);
    return hat::downcast_context<T>(ctx == nullptr ? nullptr : ctx->ctx.get(), invariant);
  }

  // ---- Guarded by the tables write lock (read under the read lock).
  // Present once the node is registered.
  std::unique_ptr<ResourceContext> context;
  // The faces this resource concerns, by face id.
  collections::IntHashMap<FaceId, std::shared_ptr<FaceContext>> face_ctxs;

  // ---- The tree's operations.

  // The node of from.expr() + suffix, created as needed (each node of the path that is
  // missing; "Register resource {}" is logged for the last one) and registered: given a
  // context with an empty match list, empty caches and one strategy context per region of
  // `tables`. A suffix that does not begin with "/" continues from's own chunk (from a/b, the
  // suffix c names a/bc). An empty suffix registers and returns `from`.
  static std::shared_ptr<Resource> make_resource(Tables& tables, const std::shared_ptr<Resource>& from,
                                                 std::string_view suffix);
  // The node of from.expr() + suffix, or null; creates nothing.
  static std::shared_ptr<Resource> get_resource_ref(const std::shared_ptr<Resource>& from, std::string_view suffix);
  // The registered resources whose expressions intersect `key_expr`, each once (in no
  // particular order). A breadth-first walk with a work list, never recursion.
  static std::vector<std::weak_ptr<Resource>> get_matches(const TablesData& tables, keyexpr key_expr);
  // Installs `matches` (from get_matches, with `res` appended) as the match list of the newly
  // registered `res`, and appends `res` to the list of every resource in it. On a resource
  // without context: logs "Call match_resource() on context less res {}" and changes nothing.
  static void match_resource(const std::shared_ptr<Resource>& res, std::vector<std::weak_ptr<Resource>> matches);
  // True when a live entry of res's match list has other's expression; false when `res` is
  // not registered.
  static bool matches(const std::shared_ptr<Resource>& res, const std::shared_ptr<Resource>& other);
  // The deepest ancestor of `res` without a wildcard chunk and the rest of res's expression
  // after it: (res, "") for an expression without wildcard, (a, "/*/c") for a/*/c, and (null,
  // the whole expression) when the first chunk holds one. The text borrows res's expression.
  static std::pair<std::shared_ptr<Resource>, std::string_view> nonwild_prefix(const std::shared_ptr<Resource>& res);
  // The wire expression naming res.expr() + suffix toward face `face` with the deepest id that
  // face knows on the way (the id the face declared wins over the one declared toward it at a
  // node). Borrows `suffix` (which must outlive the result) when the id is found at or below
  // `res`; owns its text otherwise.
  static message::WireExpr get_best_key(const std::shared_ptr<Resource>& res, std::string_view suffix, FaceId face);
  // The owned wire expression naming `res` toward `face`, in a declaration a strategy sends:
  // the full expression for a session face; else the id of res's non-wild prefix with the
  // wildcard part as suffix, declaring an id first when the face has none and is worth one: a
  // North face always, another face only when it declared a key-expression interest covering
  // the prefix. With no free id on the face, the full expression and nothing declared.
  // The DeclareKeyExpr goes into `sink`'s deferred pushes, ahead of every declaration the sink
  // holds, so that a face whose queue is full makes the delivery wait rather than the holder
  // of the write lock; the data path uses the id only once it was pushed. An id whose push is
  // still pending (another call's sink) is deferred again here: the first delivery pushes it,
  // any other finds it sent.
  static message::WireExpr decl_key(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face,
                                    DeclarationSink& sink);
  // Prunes `res` when nothing but the caller's handle and its parent's children entry holds
  // it and it has no children, then its ancestors that the same holds for, up to but not
  // including the root. A pruned resource leaves every match list. With `pruned`, a handle of
  // every pruned node goes there, so that the caller may free them after it released the
  // tables lock (a node is only unlinked under the lock; freeing it needs none).
  static void clean(const std::shared_ptr<Resource>& res, std::vector<std::shared_ptr<Resource>>* pruned = nullptr);
  // Removes the context of face `face` from `res` when it carries nothing any more (no
  // expression id, no entity, no finalised interest), as an undeclaration may leave it: kept,
  // it would hold the face for as long as others keep the resource, even once it closed.
  static void drop_idle_face_context(const std::shared_ptr<Resource>& res, FaceId face);
  // What the strategies' disable_data_routes does: empties the data-route caches of `region`
  // in `res` and in every resource of its match list, their final data-route caches, and the
  // root's key cache (a key without resource may match `res`). A
  // resource without context has none; a missing region context or an unreachable match is a
  // broken invariant. Caller holds the tables write lock.
  static void clear_data_routes(const std::shared_ptr<Resource>& res, const Region& region);
  // The same for the query-route caches of `region` (there is no final query-route cache).
  static void clear_query_routes(const std::shared_ptr<Resource>& res, const Region& region);
  // The interceptor cache of `res` on face `face` for `chain` (ingress or egress), valid for
  // the chain's version: computed at most once per newer version (a concurrent reader gets
  // none meanwhile), none for an older version or when the face has no context on `res`.
  // Caller holds the tables read lock (the face contexts change under the write lock).
  static InterceptorCache::ReadHandle get_ingress_cache(const std::shared_ptr<Resource>& res, FaceId face,
                                                        const interceptor::InterceptorsChain& chain);
  static InterceptorCache::ReadHandle get_egress_cache(const std::shared_ptr<Resource>& res, FaceId face,
                                                       const interceptor::InterceptorsChain& chain);
  // Detaches the whole subtree of `res`: children, parents, non-wild prefixes, contexts and
  // face contexts are released, breaking every cycle. Called on the root at shutdown.
  static void close(const std::shared_ptr<Resource>& res);

 private:
  struct Child {
    std::shared_ptr<Resource> res;
  };
  // The chunk "/" + `bare`, looked up without building its text.
  struct SlashedChunk {
    std::string_view bare;
  };
  // Children hash by their chunk without its leading "/", so that a chunk can be looked up
  // from a key expression's chunk without building "/" + chunk.
  struct ChildHash {
    using is_transparent = void;
    std::size_t operator()(const Child& c) const noexcept;
    std::size_t operator()(std::string_view chunk) const noexcept;
    std::size_t operator()(SlashedChunk chunk) const noexcept;
  };
  struct ChildEq {
    using is_transparent = void;
    static bool slashed(std::string_view chunk, SlashedChunk key) {
      return chunk.size() == key.bare.size() + 1 && chunk.front() == '/' && chunk.substr(1) == key.bare;
    }
    bool operator()(const Child& a, const Child& b) const noexcept { return a.res->chunk() == b.res->chunk(); }
    bool operator()(const Child& a, std::string_view b) const noexcept { return a.res->chunk() == b; }
    bool operator()(std::string_view a, const Child& b) const noexcept { return a == b.res->chunk(); }
    bool operator()(const Child& a, SlashedChunk b) const noexcept { return slashed(a.res->chunk(), b); }
    bool operator()(SlashedChunk a, const Child& b) const noexcept { return slashed(b.res->chunk(), a); }
  };

  Resource(std::shared_ptr<Resource> parent, std::string expr, std::size_t suffix,
           std::shared_ptr<Resource> nonwild_prefix);

  std::shared_ptr<Resource> parent_;
  const std::string expr_;
  const std::size_t suffix_;
  const std::size_t hash_;
  // The chunk (without its leading "/") is a valid key expression.
  const bool chunk_valid_;
  // The chunk holds a "*" ("*", "**", "$*").
  const bool chunk_wild_;
  std::shared_ptr<Resource> nonwild_prefix_;
  collections::SingleOrBoxHashSet<Child, ChildHash, ChildEq> children_;
  // The children a lookup by a concrete chunk cannot find but that may still intersect it (wild
  // chunks), or that matching walks through ("/"): get_matches visits only these and the one
  // exact child for a concrete chunk. Held by children_.
  std::vector<Resource*> special_children_;
  // Only on the root.
  std::unique_ptr<KeyRoutesLock> key_routes_;
};

}  // namespace qurel::net::routing
