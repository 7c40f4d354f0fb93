// RoutingExpr: the key expression of one routed message: the resource its scope names (the
// prefix) and its suffix, with two values computed on first use and kept: the existing
// resource named by prefix + suffix (nothing is created), and the full key expression
// (absent when prefix + suffix is not a valid key expression; "Invalid KE reached the system:
// {}" is logged at warn level then). It borrows its prefix and suffix: both must outlive it.
// Thread safety: one expression belongs to one routing call; it reads the resource tree, so
// the caller holds the tables lock (read or write).
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/routing/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::net::routing {

class RoutingExpr {
 public:
  RoutingExpr(const std::shared_ptr<Resource>& prefix, std::string_view suffix) : prefix_(prefix), suffix_(suffix) {}
  RoutingExpr(const RoutingExpr&) = delete;
  RoutingExpr& operator=(const RoutingExpr&) = delete;

  const std::shared_ptr<Resource>& prefix() const { return prefix_; }
  std::string_view suffix() const { return suffix_; }

  // The resource of prefix + suffix (the prefix itself for an empty suffix), or null.
  const std::shared_ptr<Resource>& resource();
  // The full key expression, valid while this expression (and the resource tree) lives.
  std::optional<keyexpr> key_expr();

 private:
  const std::shared_ptr<Resource>& prefix_;
  std::string_view suffix_;
  bool resource_looked_up_ = false;
  std::shared_ptr<Resource> resource_;
  bool key_expr_computed_ = false;
  std::optional<keyexpr> key_expr_;
  std::string owned_expr_;
};

}  // namespace qurel::net::routing
