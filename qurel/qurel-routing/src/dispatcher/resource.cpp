#include <qurel/net/routing/resource.hpp>

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource_key.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace qurel::net::routing {

// Pushed once, by whichever delivery runs first; `sent` turns true only after the push, so a
// reader that sees it may send the id: the face's queue holds the declaration before.
struct KeyAnnouncement {
  KeyAnnouncement(std::shared_ptr<primitives::EPrimitives> dst, message::Declare declare, std::string expr)
      : dst(std::move(dst)), declare(std::move(declare)), expr(std::move(expr)) {}

  void push() {
    std::lock_guard<std::mutex> guard(mutex);
    if (sent.load(std::memory_order_relaxed)) return;
    RoutingContext<message::Declare> routed(declare, expr);
    dst->send_declare(routed);
    sent.store(true, std::memory_order_release);
  }

  const std::shared_ptr<primitives::EPrimitives> dst;
  const message::Declare declare;
  const std::string expr;
  std::mutex mutex;  // Only ever held by a delivery, with no routing lock held.
  std::atomic<bool> sent{false};
};

namespace detail::resource {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::resource";

bool announced(const FaceContext& ctx) {
  return !ctx.local_expr_announcement || ctx.local_expr_announcement->sent.load(std::memory_order_acquire);
}

// The first chunk of a non-empty text and the rest: the chunk ends before the first "/" after
// the first character, and the rest starts with that "/" (a/b/c -> a, /b/c; /b/c -> /b, /c).
std::pair<std::string_view, std::string_view> split_first_chunk(std::string_view text) {
  const std::size_t slash = text.size() > 1 ? text.find('/', 1) : std::string_view::npos;
  if (slash == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, slash), text.substr(slash)};
}

std::string_view without_leading_slash(std::string_view chunk) {
  return !chunk.empty() && chunk.front() == '/' ? chunk.substr(1) : chunk;
}

bool chunk_holds_wildcard(std::string_view chunk) { return chunk.find('*') != std::string_view::npos; }

// Whether a child of `parent` cannot be found by a lookup of a concrete chunk yet may matter
// to matching: a wild chunk, a "/" chunk (walked through), or a root child whose chunk begins
// with "/" (the lookup at the root is by the bare chunk).
bool is_special_child(const Resource& parent, const Resource& child) {
  const std::string_view chunk = child.chunk();
  return chunk_holds_wildcard(chunk) || chunk == "/" || (parent.expr().empty() && chunk.front() == '/');
}

// Whether the key-expression chunk `h` (valid) intersects the node chunk `s`, with the facts
// the node keeps about `s`: the common cases without the general test.
bool chunk_intersects(std::string_view h, std::string_view s, bool s_valid, bool s_wild) {
  if (!s_valid) return false;
  if (h == "**" || s == "**") return true;
  if (!s_wild && !chunk_holds_wildcard(h)) return h == s;
  return keyexpr::from_str_unchecked(h).intersects(keyexpr::from_str_unchecked(s));
}

}  // namespace detail::resource

namespace res_detail = detail::resource;

std::size_t ResourceKeyHash::operator()(const std::shared_ptr<Resource>& res) const noexcept {
  return res ? res->hash() : 0;
}

bool ResourceKeyEqual::operator()(const std::shared_ptr<Resource>& a, const std::shared_ptr<Resource>& b) const noexcept {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->expr() == b->expr();
}

FaceContext::FaceContext(std::shared_ptr<FaceState> face)
    : face(std::move(face)), ingress_cache(std::nullopt, 0), egress_cache(std::nullopt, 0) {}

std::size_t Resource::ChildHash::operator()(const Child& c) const noexcept { return (*this)(c.res->chunk()); }
std::size_t Resource::ChildHash::operator()(std::string_view chunk) const noexcept {
  return std::hash<std::string_view>{}(res_detail::without_leading_slash(chunk));
}
std::size_t Resource::ChildHash::operator()(SlashedChunk chunk) const noexcept {
  return std::hash<std::string_view>{}(chunk.bare);
}

Resource::Resource(std::shared_ptr<Resource> parent, std::string expr, std::size_t suffix,
                   std::shared_ptr<Resource> nonwild_prefix)
    : parent_(std::move(parent)),
      expr_(std::move(expr)),
      suffix_(suffix),
      hash_(std::hash<std::string_view>{}(expr_)),
      chunk_valid_(!check_keyexpr(res_detail::without_leading_slash(chunk())).has_value()),
      chunk_wild_(res_detail::chunk_holds_wildcard(chunk())),
      nonwild_prefix_(std::move(nonwild_prefix)) {}

Resource::~Resource() = default;

std::shared_ptr<Resource> Resource::new_root() {
  std::shared_ptr<Resource> root(new Resource(nullptr, std::string(), 0, nullptr));
  root->key_routes_ = std::make_unique<KeyRoutesLock>();
  return root;
}

std::shared_ptr<Resource> Resource::child(std::string_view chunk) const {
  const Child* found = children_.get(chunk);
  return found == nullptr ? nullptr : found->res;
}

HatResourceContext* Resource::hat_context(const Region& region) const {
  if (!context) return nullptr;
  const std::unique_ptr<HatResourceContext>* ctx = context->hats.get(region);
  return ctx == nullptr ? nullptr : ctx->get();
}

std::shared_ptr<Resource> Resource::make_resource(Tables& tables, const std::shared_ptr<Resource>& from,
                                                  std::string_view suffix) {
  std::optional<log::Span> span;
  if (log::enabled(res_detail::kTarget, log::Level::debug)) {
    span.emplace("make_resource", std::initializer_list<log::SpanField>{{"from", from->expr()},
                                                                         {"suffix", std::string(suffix)}});
  }
  std::shared_ptr<Resource> node = from;
  std::string continued;
  if (!suffix.empty() && suffix.front() != '/' && from->parent_) {
    // The suffix continues from's own chunk: walk again from the parent.
    continued = std::string(from->chunk()) + std::string(suffix);
    node = from->parent_;
    suffix = continued;
  }
  while (!suffix.empty()) {
    auto [chunk, rest] = res_detail::split_first_chunk(suffix);
    std::shared_ptr<Resource> next = node->child(chunk);
    if (!next) {
      std::shared_ptr<Resource> nonwild = node->nonwild_prefix_;
      if (!nonwild && res_detail::chunk_holds_wildcard(chunk)) nonwild = node;
      next = std::shared_ptr<Resource>(new Resource(node, node->expr_ + std::string(chunk), node->expr_.size(),
                                                    std::move(nonwild)));
      if (rest.empty()) QLOG(debug, res_detail::kTarget, "Register resource {}", next->expr_);
      if (res_detail::is_special_child(*node, *next)) node->special_children_.push_back(next.get());
      node->children_.insert(Child{next});
    }
    node = std::move(next);
    suffix = rest;
  }
  if (!node->context) {
    auto context = std::make_unique<ResourceContext>();
    tables.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
      context->hats.insert(region, std::make_unique<HatResourceContext>(hat->new_resource()));
    });
    node->context = std::move(context);
  }
  QLOG(debug, res_detail::kTarget, "make_resource: {}", node->expr_);
  return node;
}

std::shared_ptr<Resource> Resource::get_resource_ref(const std::shared_ptr<Resource>& from, std::string_view suffix) {
  const Resource* node = from.get();
  std::string continued;
  if (!suffix.empty() && suffix.front() != '/' && from->parent_) {
    continued = std::string(from->chunk()) + std::string(suffix);
    node = from->parent_.get();
    suffix = continued;
  }
  if (suffix.empty()) return from;
  std::shared_ptr<Resource> found;
  while (!suffix.empty()) {
    auto [chunk, rest] = res_detail::split_first_chunk(suffix);
    const Child* child = node->children_.get(chunk);
    if (child == nullptr) return nullptr;
    node = child->res.get();
    if (rest.empty()) found = child->res;
    suffix = rest;
  }
  return found;
}

std::vector<std::weak_ptr<Resource>> Resource::get_matches(const TablesData& tables, keyexpr key_expr) {
  struct Work {
    std::string_view expr;
    const Resource* node;
  };
  std::deque<Work> work;
  std::vector<const Resource*> found;
  auto add_registered = [&](const Resource* node) {
    if (node->context) found.push_back(node);
  };
  // Every child that may intersect the first chunk of `expr`: all of them for a wild chunk;
  // for a concrete one only the child of that chunk and the special children, since no other
  // concrete chunk intersects it.
  auto push_children = [&](std::string_view expr, const Resource& node) {
    const std::string_view head = expr.substr(0, expr.find('/'));
    if (res_detail::chunk_holds_wildcard(head)) {
      for (const Child& c : node.children_) work.push_back(Work{expr, c.res.get()});
      return;
    }
    const Child* exact = node.expr_.empty() ? node.children_.get(head) : node.children_.get(SlashedChunk{head});
    if (exact != nullptr) work.push_back(Work{expr, exact->res.get()});
    for (const Resource* special : node.special_children_) work.push_back(Work{expr, special});
  };
  work.push_back(Work{key_expr.as_str(), tables.root_res.get()});
  while (!work.empty()) {
    const Work item = work.front();
    work.pop_front();
    const Resource& n = *item.node;
    const std::string_view e = item.expr;
    if (n.parent_ == nullptr || n.chunk() == "/") {
      push_children(e, n);
      continue;
    }
    const std::string_view s = res_detail::without_leading_slash(n.chunk());
    const std::size_t slash = e.find('/');
    const std::string_view h = e.substr(0, slash);
    const bool has_tail = slash != std::string_view::npos;
    const std::string_view t = has_tail ? e.substr(slash + 1) : std::string_view();
    // A chunk that is no key expression intersects nothing.
    const bool i = res_detail::chunk_intersects(h, s, n.chunk_valid_, n.chunk_wild_);
    const bool hd = h == "**";
    const bool sd = s == "**";
    if (!has_tail) {
      if (i) {
        add_registered(&n);
        const Child* dsd = n.children_.get(std::string_view("/**"));
        if (dsd == nullptr) dsd = n.children_.get(std::string_view("**"));
        if (dsd != nullptr) add_registered(dsd->res.get());
      }
      if (sd || (i && hd)) push_children(e, n);
      continue;
    }
    if (i && t == "**") add_registered(&n);
    if (hd) {
      if (i || sd) push_children(e, n);
      work.push_back(Work{t, &n});
    } else if (sd) {
      push_children(e, n);
      if (i) work.push_back(Work{t, &n});
    } else if (i) {
      push_children(t, n);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::weak_ptr<Resource>> result;
  result.reserve(found.size());
  for (const Resource* r : found) {
    // The registered nodes the walk reached hang in the tree: their parent holds their handle.
    const Child* self = r->parent_->children_.get(r->chunk());
    result.push_back(self->res);
  }
  return result;
}

void Resource::match_resource(const std::shared_ptr<Resource>& res, std::vector<std::weak_ptr<Resource>> matches) {
  if (!res->context) {
    QLOG(error, res_detail::kTarget, "Call match_resource() on context less res {}", res->expr_);
    return;
  }
  for (const auto& weak : matches) {
    std::shared_ptr<Resource> match = weak.lock();
    QUREL_ASSERT(match && match->context, "a match list names only live, registered resources");
    match->context->matches.push_back(res);
  }
  res->context->matches = std::move(matches);
}

bool Resource::matches(const std::shared_ptr<Resource>& res, const std::shared_ptr<Resource>& other) {
  if (!res->context) return false;
  for (const auto& weak : res->context->matches) {
    if (std::shared_ptr<Resource> match = weak.lock(); match && match->expr_ == other->expr_) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Resource>, std::string_view> Resource::nonwild_prefix(const std::shared_ptr<Resource>& res) {
  const std::shared_ptr<Resource>& prefix = res->nonwild_prefix_;
  if (!prefix) return {res, std::string_view()};
  if (!prefix->expr_.empty()) return {prefix, std::string_view(res->expr_).substr(prefix->expr_.size())};
  return {nullptr, res->expr_};
}

namespace detail::resource {

// The id `face` has at `node`: the one the face declared wins over the one declared toward it,
// which counts only once its declaration was pushed.
std::optional<std::pair<message::ExprId, message::Mapping>> id_at(const Resource& node, FaceId face) {
  const std::shared_ptr<FaceContext>* ctx = node.face_ctxs.get(face);
  if (ctx == nullptr) return std::nullopt;
  if ((*ctx)->remote_expr_id) return std::make_pair(*(*ctx)->remote_expr_id, message::Mapping::Receiver);
  if ((*ctx)->local_expr_id && announced(**ctx)) {
    return std::make_pair(*(*ctx)->local_expr_id, message::Mapping::Sender);
  }
  return std::nullopt;
}

}  // namespace detail::resource

message::WireExpr Resource::get_best_key(const std::shared_ptr<Resource>& res, std::string_view suffix, FaceId face) {
  // Down along the suffix while the tree has the chunks.
  const Resource* deepest = res.get();
  std::string_view rest = suffix;
  while (!rest.empty()) {
    auto [chunk, tail] = res_detail::split_first_chunk(rest);
    const Child* child = deepest->children_.get(chunk);
    if (child == nullptr) break;
    deepest = child->res.get();
    rest = tail;
  }
  // Back up to res: the deepest id wins, the rest of the suffix travels with it.
  for (const Resource* node = deepest; node != res.get(); node = node->parent_.get()) {
    if (auto id = res_detail::id_at(*node, face)) return message::WireExpr::borrowed(id->first, rest, id->second);
    rest = suffix.substr(suffix.size() - rest.size() - node->chunk().size());
  }
  if (auto id = res_detail::id_at(*res, face)) return message::WireExpr::borrowed(id->first, suffix, id->second);
  for (const Resource* ancestor = res->parent_.get(); ancestor != nullptr; ancestor = ancestor->parent_.get()) {
    if (auto id = res_detail::id_at(*ancestor, face)) {
      std::string text = res->expr_.substr(ancestor->expr_.size());
      text.append(suffix);
      return message::WireExpr(id->first, std::move(text), id->second);
    }
  }
  std::string text = res->expr_;
  text.append(suffix);
  return message::WireExpr(message::kRootExprId, std::move(text), message::Mapping::Sender);
}

message::WireExpr Resource::decl_key(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face,
                                     DeclarationSink& sink) {
  auto full = [&] { return message::WireExpr(message::kRootExprId, res->expr_, message::Mapping::Sender); };
  if (face->is_local) return full();
  auto [prefix, wild] = nonwild_prefix(res);
  if (!prefix) return message::WireExpr(message::kRootExprId, std::string(wild), message::Mapping::Sender);
  if (const std::shared_ptr<FaceContext>* known = prefix->face_ctxs.get(face->id)) {
    FaceContext& ctx = **known;
    if (ctx.remote_expr_id) return message::WireExpr(*ctx.remote_expr_id, std::string(wild), message::Mapping::Receiver);
    if (ctx.local_expr_id) {
      if (!res_detail::announced(ctx)) {
        sink.defer([announcement = ctx.local_expr_announcement] { announcement->push(); });
      } else {
        ctx.local_expr_announcement.reset();
      }
      return message::WireExpr(*ctx.local_expr_id, std::string(wild), message::Mapping::Sender);
    }
  }
  if (!face->region.is_north()) {
    // Only a face that asked for key expressions covering the prefix is worth an id.
    const bool asked = std::any_of(face->remote_key_interests.begin(), face->remote_key_interests.end(),
                                   [&](const auto& entry) { return !entry.second || matches(entry.second, prefix); });
    if (!asked) return full();
  }
  const std::optional<message::ExprId> id = face->get_next_local_id();
  if (!id) {
    // Every id is taken in one direction or the other (a peer can fill the space): name the
    // key in full rather than reuse or wrap an id.
    QLOG(debug, res_detail::kTarget, "{} No free expression id to declare {}", face->to_string(), prefix->expr_);
    return full();
  }
  std::shared_ptr<FaceContext>& ctx =
      prefix->face_ctxs.get_or_insert_with(face->id, [&] { return std::make_shared<FaceContext>(face); });
  ctx->local_expr_id = *id;
  face->local_mappings.insert(*id, prefix);
  message::Declare declare{
      .interest_id = std::nullopt,
      .ext_qos = message::QoSType::declare(),
      .ext_tstamp = std::nullopt,
      .ext_nodeid = message::NodeIdType{},
      .body = message::DeclareKeyExpr{*id, message::WireExpr(message::kRootExprId, prefix->expr_,
                                                             message::Mapping::Sender)},
  };
  auto announcement = std::make_shared<KeyAnnouncement>(face->primitives, std::move(declare), prefix->expr_);
  ctx->local_expr_announcement = announcement;
  sink.defer([announcement = std::move(announcement)] { announcement->push(); });
  face->update_interceptors_caches(prefix);
  return message::WireExpr(*id, std::string(wild), message::Mapping::Sender);
}

void Resource::clean(const std::shared_ptr<Resource>& res, std::vector<std::shared_ptr<Resource>>* pruned) {
  std::shared_ptr<Resource> node = res;
  // Holders besides the parent's children entry: the caller's handle (the first round) or
  // this walk's own handle of a parent whose child was just pruned.
  long caller_holds = 1;
  while (node->parent_) {
    std::optional<log::Span> span;
    if (log::enabled(res_detail::kTarget, log::Level::trace)) {
      span.emplace("clean", std::initializer_list<log::SpanField>{{"res", node->expr_}});
    }
    // `node` itself is one more handle than the caller's in the first round.
    const long holders = node.use_count() - (node == res ? 1 : 0);
    QLOG(trace, res_detail::kTarget, "strong_count={}", holders);
    if (holders > caller_holds + 1 || !node->children_.empty()) return;
    QLOG(debug, res_detail::kTarget, "Unregister resource {}", node->expr_);
    if (node->context) {
      for (const auto& weak : node->context->matches) {
        std::shared_ptr<Resource> match = weak.lock();
        if (!match || match == node || !match->context) continue;
        auto& list = match->context->matches;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<Resource>& w) {
                                    return !w.owner_before(node) && !node.owner_before(w);
                                  }),
                   list.end());
      }
    }
    node->nonwild_prefix_.reset();
    std::shared_ptr<Resource> parent = std::move(node->parent_);
    std::erase(parent->special_children_, node.get());
    parent->children_.remove(node->chunk());
    if (pruned != nullptr) pruned->push_back(node);
    node = std::move(parent);
    caller_holds = 1;
  }
}

void Resource::drop_idle_face_context(const std::shared_ptr<Resource>& res, FaceId face) {
  const std::shared_ptr<FaceContext>* found = res->face_ctxs.get(face);
  if (found == nullptr) return;
  const FaceContext& ctx = **found;
  if (ctx.local_expr_id || ctx.remote_expr_id || ctx.subscriber || ctx.queryable || ctx.token ||
      ctx.subscriber_interest_finalized || ctx.queryable_interest_finalized) {
    return;
  }
  res->face_ctxs.remove(face);
}

namespace detail::resource {

// Visits `res` and every other resource of its match list.
template <class F>
void for_self_and_matches(const std::shared_ptr<Resource>& res, F&& f) {
  if (!res->context) return;
  f(*res);
  for (const auto& weak : res->context->matches) {
    std::shared_ptr<Resource> match = weak.lock();
    QUREL_ASSERT(match != nullptr, "a match list names only live resources");
    if (match != res) f(*match);
  }
}

HatResourceContext& region_context(const Resource& res, const Region& region) {
  HatResourceContext* ctx = res.hat_context(region);
  QUREL_ASSERT(ctx != nullptr, "a registered resource has a context for every strategy region");
  return *ctx;
}

}  // namespace detail::resource

void Resource::clear_data_routes(const std::shared_ptr<Resource>& res, const Region& region) {
  res_detail::for_self_and_matches(res, [&](const Resource& r) {
    res_detail::region_context(r, region).data_routes.write("a route cache lock is never poisoned")->clear();
    r.context->data_routes.write("a route cache lock is never poisoned")->clear();
  });
  const Resource* root = res.get();
  while (root->parent_) root = root->parent_.get();
  if (root->key_routes_) root->key_routes_->write("a route cache lock is never poisoned")->clear();
}

void Resource::clear_query_routes(const std::shared_ptr<Resource>& res, const Region& region) {
  res_detail::for_self_and_matches(res, [&](const Resource& r) {
    res_detail::region_context(r, region).query_routes.write("a route cache lock is never poisoned")->clear();
  });
}

void Resource::close(const std::shared_ptr<Resource>& res) {
  // Depth-first with a work list: a deep tree (one chunk per level of a long key) must not
  // exhaust the stack.
  std::vector<std::shared_ptr<Resource>> work{res};
  while (!work.empty()) {
    std::shared_ptr<Resource> node = std::move(work.back());
    work.pop_back();
    node->special_children_.clear();
    for (Child& child : node->children_.drain()) work.push_back(std::move(child.res));
    node->parent_.reset();
    node->nonwild_prefix_.reset();
    node->context.reset();
    // Its routes hold faces, which hold resources.
    if (node->key_routes_) node->key_routes_->write("a route cache lock is never poisoned")->clear();
    node->face_ctxs.clear();
  }
}

}  // namespace qurel::net::routing
