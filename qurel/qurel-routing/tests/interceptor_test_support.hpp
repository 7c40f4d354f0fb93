// What the interceptor tests hand an interceptor: a context that knows the message's full key
// expression (or none) and, when asked, the interceptor's own cached value for it.
#pragma once

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>

#include <any>
#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing::interceptor::test_support {

class KeyContext final : public InterceptorContext {
 public:
  // With `cached_by`, get_cache gives what it computes for the key.
  explicit KeyContext(std::optional<std::string> key, const InterceptorTrait* cached_by = nullptr)
      : key_(std::move(key)) {
    if (cached_by != nullptr && key_) cache_ = cached_by->compute_keyexpr_cache(keyexpr::from_str_unchecked(*key_));
  }
  std::optional<Face> face() override { return std::nullopt; }
  std::optional<std::string> full_expr(const message::NetworkMessageMut&) override { return key_; }
  std::optional<OwnedKeyExpr> full_keyexpr(const message::NetworkMessageMut&) override {
    if (!key_) return std::nullopt;
    return OwnedKeyExpr::from_boxed_str_unchecked(*key_);
  }
  const std::any* get_cache(const message::NetworkMessageMut&) override { return cache_ ? &*cache_ : nullptr; }

 private:
  std::optional<std::string> key_;
  std::optional<std::any> cache_;
};

// Whether `interceptor` lets `msg` (on `key`, from its cache when `cached`) pass; `msg` keeps
// what it changed.
inline bool passes(const Interceptor& interceptor, message::NetworkMessage& msg, std::optional<std::string> key = "a/b",
                   bool cached = false) {
  KeyContext ctx(std::move(key), cached ? interceptor.get() : nullptr);
  message::NetworkMessageMut view(msg);
  return interceptor->intercept(view, ctx);
}
inline bool passes(const Interceptor& interceptor, message::NetworkMessage&& msg,
                   std::optional<std::string> key = "a/b", bool cached = false) {
  return passes(interceptor, msg, std::move(key), cached);
}

}  // namespace qurel::net::routing::interceptor::test_support
