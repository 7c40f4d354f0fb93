#include <qurel/config/defaults.hpp>
#include <qurel/config/sections/connect_listen.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::config {

namespace {

EndPoint constant_endpoint(const char* text) {
  auto e = EndPoint::from_str(text);
  QUREL_ASSERT(e.has_value(), "the built-in listen endpoints parse");
  return std::move(*e);
}

}  // namespace

ListenConfig::ListenConfig() {
  ModeValues<EndPoints> per_mode;
  per_mode.router = EndPoints{constant_endpoint(defaults::kRouterListenEndpoint)};
  per_mode.peer = EndPoints{constant_endpoint(defaults::kPeerListenEndpoint)};
  endpoints = std::move(per_mode);
}

}  // namespace qurel::config
