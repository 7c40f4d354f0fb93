// KeBoxTree<W>: a tree of key-expression chunks whose nodes may carry a weight of type W.
// Owns its nodes; node pointers and the views they hand out stay valid until the tree is
// destroyed (nodes are never removed). Walks visit a node before its descendants; the order
// of siblings is unspecified (hashed child sets), so callers must not rely on it.
// Thread safety: const operations may run concurrently; insert needs exclusive access.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel {

template <class W>
class KeBoxTree;

template <class W>
class KeyExprTreeNode {
 public:
  KeyExprTreeNode(const KeyExprTreeNode&) = delete;
  KeyExprTreeNode& operator=(const KeyExprTreeNode&) = delete;

  // This node's own chunk.
  std::string_view chunk() const noexcept { return std::string_view(expr_).substr(chunk_start_); }
  // The node's full key expression (its chunks joined with "/" from the root).
  keyexpr _keyexpr() const noexcept { return keyexpr::from_str_unchecked(expr_); }
  const std::optional<W>& weight() const noexcept { return weight_; }
  const KeyExprTreeNode* parent() const noexcept { return parent_; }

 private:
  friend class KeBoxTree<W>;

  struct ViewHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  KeyExprTreeNode(const KeyExprTreeNode* parent, std::string_view chunk) : parent_(parent) {
    if (parent != nullptr && !parent->expr_.empty()) {
      expr_.reserve(parent->expr_.size() + 1 + chunk.size());
      expr_.append(parent->expr_).push_back('/');
    }
    chunk_start_ = expr_.size();
    expr_.append(chunk);
  }

  // Constant after construction.
  std::string expr_;
  std::size_t chunk_start_ = 0;
  const KeyExprTreeNode* parent_;
  // Keys view each child's own chunk text.
  std::unordered_map<std::string_view, std::unique_ptr<KeyExprTreeNode>, ViewHash> children_;
  // The children whose chunk holds a wildcard: with a literal query chunk, only they and
  // the child named by that chunk can match.
  std::vector<const KeyExprTreeNode*> wild_children_;
  std::optional<W> weight_;
};

template <class W>
class KeBoxTree {
 public:
  using Node = KeyExprTreeNode<W>;

  KeBoxTree() : root_(new Node(nullptr, {})) {}
  KeBoxTree(KeBoxTree&&) noexcept = default;
  KeBoxTree& operator=(KeBoxTree&&) noexcept = default;

  // A tree from (key expressions, weight) rules taken in order: each key expression gets the
  // rule's whole weight, replacing what an earlier rule put there. A rule with no key
  // expressions adds nothing. Each rule is a pair-like value {range of key expressions, W}.
  template <class Rules>
  static KeBoxTree from_rules(const Rules& rules) {
    KeBoxTree tree;
    for (const auto& [keys, weight] : rules) {
      for (const auto& key : keys) tree.insert(keyexpr(key), weight);
    }
    return tree;
  }

  // Stores `weight` at `ke`, creating the path chunk by chunk. Returns the replaced weight.
  std::optional<W> insert(keyexpr ke, W weight) {
    Node* node = root_.get();
    for_each_chunk(ke.as_str(), [&](std::string_view chunk) {
      auto found = node->children_.find(chunk);
      if (found == node->children_.end()) {
        std::unique_ptr<Node> child(new Node(node, chunk));
        const std::string_view key = child->chunk();
        if (key.find('*') != std::string_view::npos) node->wild_children_.push_back(child.get());
        found = node->children_.emplace(key, std::move(child)).first;
      }
      node = found->second.get();
    });
    if (ke.is_wild_impl()) wild_ = true;
    std::optional<W> previous = std::exchange(node->weight_, std::move(weight));
    return previous;
  }

  // The weight stored exactly at `ke`, or nullptr. Valid while the tree lives.
  const W* weight_at(keyexpr ke) const noexcept {
    const Node* node = root_.get();
    bool missing = false;
    for_each_chunk(ke.as_str(), [&](std::string_view chunk) {
      if (missing) return;
      auto found = node->children_.find(chunk);
      if (found == node->children_.end()) {
        missing = true;
      } else {
        node = found->second.get();
      }
    });
    if (missing || !node->weight_) return nullptr;
    return &*node->weight_;
  }

  // True when any stored key expression holds a wildcard.
  bool is_wild() const noexcept { return wild_; }
  bool empty() const noexcept { return root_->children_.empty(); }

  // Calls fn(const Node&) for every node whose key expression includes `ke`, weighted or
  // not, depth first with each node before its descendants. fn may return false to stop.
  template <class Fn>
  void visit_including(keyexpr ke, Fn&& fn) const {
    walk<Inclusion>(ke, /*weighted_only=*/false, fn);
  }

  std::vector<const Node*> nodes_including(keyexpr ke) const { return collect<Inclusion>(ke, false); }

  // Calls fn(const Node&) for every weighted node whose key expression intersects `ke`,
  // depth first over chunks. fn may return false to stop.
  template <class Fn>
  void visit_intersecting(keyexpr ke, Fn&& fn) const {
    walk<Intersection>(ke, /*weighted_only=*/true, fn);
  }

  std::vector<const Node*> intersecting_nodes(keyexpr ke) const { return collect<Intersection>(ke, true); }

 private:
  // Queries of up to this many chunks are walked with pruning; longer ones test every node.
  static constexpr std::size_t kMaxTracked = 63;
  using Positions = std::uint64_t;  // bit j: the stored path so far can stand against query chunks [0, j)

  struct Query {
    std::array<std::string_view, kMaxTracked> chunks{};
    std::size_t size = 0;
    Positions wild = 0;  // bit j: chunk j holds a wildcard
    bool is_double_star(std::size_t j) const noexcept { return chunks[j] == "**"; }
    Positions accept_bit() const noexcept { return Positions{1} << size; }
    Positions from_lowest(Positions s) const noexcept {
      const Positions all = (accept_bit() << 1) - 1;
      return all & ~((s & (~s + 1)) - 1);
    }
  };

  static constexpr Positions bit(std::size_t j) noexcept { return Positions{1} << j; }

  // Whether a stored path and the query can describe a common key.
  struct Intersection {
    using State = Positions;
    static std::string_view query_text(keyexpr ke) noexcept { return ke.as_str(); }
    static Positions live(State s) noexcept { return s; }
    static bool accepts(const Query& q, State s) noexcept { return (s & q.accept_bit()) != 0; }
    static Positions close(const Query& q, Positions s) noexcept {
      for (std::size_t j = 0; j < q.size; ++j) {
        if ((s >> j & 1) != 0 && q.is_double_star(j)) s |= bit(j + 1);
      }
      return s;
    }
    static State start(const Query& q) noexcept { return close(q, 1); }
    static State step(const Query& q, State s, std::string_view chunk) noexcept {
      if (chunk == "**") return q.from_lowest(s);
      Positions next = 0;
      for (std::size_t j = 0; j < q.size; ++j) {
        if ((s >> j & 1) == 0) continue;
        if (q.is_double_star(j)) {
          next |= bit(j);
        } else if (keyexpr::chunk_intersects(chunk, q.chunks[j])) {
          next |= bit(j + 1);
        }
      }
      return close(q, next);
    }
    static bool full(keyexpr stored, keyexpr query) noexcept { return stored.intersects(query); }
  };

  // Whether a stored path covers every key of the query, as keyexpr::includes decides it. A
  // stored "**" covers any run of query chunks; other stored chunks cover one query chunk
  // each, never a query "**", except that a run of stored "*" chunks followed by a stored
  // "**" may pass over query "**" chunks (as if they stood for no chunk, the "*" covering
  // the chunks after). `aligned` holds the query positions reached without such a pass;
  // `passing` those reached with one in the current run of "*", good only if a "**" follows.
  struct Inclusion {
    struct State {
      Positions aligned = 0;
      Positions passing = 0;
    };
    // Keys have a chunk at least: a query of "**" alone is "*/**".
    static std::string_view query_text(keyexpr ke) noexcept {
      bool only_double_stars = true;
      for_each_chunk(ke.as_str(), [&](std::string_view chunk) { only_double_stars &= chunk == "**"; });
      return only_double_stars ? std::string_view("*/**") : ke.as_str();
    }
    static Positions live(State s) noexcept { return s.aligned | s.passing; }
    static bool accepts(const Query& q, State s) noexcept { return (s.aligned & q.accept_bit()) != 0; }
    static State start(const Query&) noexcept { return {1, 0}; }
    static State step(const Query& q, State s, std::string_view chunk) noexcept {
      if (chunk == "**") return {q.from_lowest(live(s)), 0};
      State next;
      for (std::size_t j = 0; j < q.size; ++j) {
        if ((s.aligned >> j & 1) != 0 && !q.is_double_star(j) && keyexpr::chunk_includes(chunk, q.chunks[j])) {
          next.aligned |= bit(j + 1);
        }
      }
      if (chunk == "*" || chunk == "$*") {
        for (Positions rest = live(s); rest != 0; rest &= rest - 1) {
          auto j = static_cast<std::size_t>(std::countr_zero(rest));
          while (j < q.size && q.is_double_star(j)) ++j;
          if (j < q.size) next.passing |= bit(j + 1);
        }
      }
      return next;
    }
    static bool full(keyexpr stored, keyexpr query) noexcept { return stored.includes(query); }
  };

  template <class Mode>
  std::vector<const Node*> collect(keyexpr ke, bool weighted_only) const {
    std::vector<const Node*> nodes;
    auto push = [&](const Node& node) { nodes.push_back(&node); };
    walk<Mode>(ke, weighted_only, push);
    return nodes;
  }

  template <class F>
  static void for_each_chunk(std::string_view text, F&& f) {
    std::size_t begin = 0;
    while (true) {
      const std::size_t slash = text.find('/', begin);
      if (slash == std::string_view::npos) {
        f(text.substr(begin));
        return;
      }
      f(text.substr(begin, slash - begin));
      begin = slash + 1;
    }
  }

  template <class Fn>
  static bool call(Fn& fn, const Node& node) {
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Node&>, bool>) {
      return fn(node);
    } else {
      fn(node);
      return true;
    }
  }

  template <class Mode, class Fn>
  void walk(keyexpr ke, bool weighted_only, Fn& fn) const {
    Query q;
    bool tracked = true;
    for_each_chunk(Mode::query_text(ke), [&](std::string_view chunk) {
      if (q.size == kMaxTracked) {
        tracked = false;
        return;
      }
      if (chunk.find('*') != std::string_view::npos) q.wild |= Positions{1} << q.size;
      q.chunks[q.size++] = chunk;
    });
    if (tracked) {
      walk_tracked<Mode>(*root_, q, Mode::start(q), weighted_only, fn);
    } else {
      walk_all<Mode>(*root_, ke, weighted_only, fn);
    }
  }

  template <class Mode, class Fn>
  static bool walk_tracked(const Node& node, const Query& q, typename Mode::State s, bool weighted_only, Fn& fn) {
    auto visit = [&](const Node& child) {
      const typename Mode::State next = Mode::step(q, s, child.chunk());
      if (Mode::live(next) == 0) return true;
      if (Mode::accepts(q, next) && (!weighted_only || child.weight_) && !call(fn, child)) return false;
      return walk_tracked<Mode>(child, q, next, weighted_only, fn);
    };
    const Positions pending = Mode::live(s) & (q.accept_bit() - 1);
    if ((pending & q.wild) != 0) {
      for (const auto& entry : node.children_) {
        if (!visit(*entry.second)) return false;
      }
      return true;
    }
    // Every query chunk still to match is literal: a child can only match by having that
    // very chunk, or by holding a wildcard itself.
    for (Positions rest = pending; rest != 0; rest &= rest - 1) {
      const auto j = static_cast<std::size_t>(std::countr_zero(rest));
      bool seen = false;
      for (Positions before = pending & ((Positions{1} << j) - 1); before != 0 && !seen; before &= before - 1) {
        seen = q.chunks[static_cast<std::size_t>(std::countr_zero(before))] == q.chunks[j];
      }
      if (seen) continue;
      auto found = node.children_.find(q.chunks[j]);
      if (found != node.children_.end() && !visit(*found->second)) return false;
    }
    for (const Node* child : node.wild_children_) {
      if (!visit(*child)) return false;
    }
    return true;
  }

  template <class Mode, class Fn>
  static bool walk_all(const Node& node, keyexpr ke, bool weighted_only, Fn& fn) {
    for (const auto& entry : node.children_) {
      const Node& child = *entry.second;
      if (Mode::full(child._keyexpr(), ke) && (!weighted_only || child.weight_) && !call(fn, child)) return false;
      if (!walk_all<Mode>(child, ke, weighted_only, fn)) return false;
    }
    return true;
  }

  std::unique_ptr<Node> root_;
  bool wild_ = false;
};

}  // namespace qurel
