#include "resource.hpp"

#include <qurel/result/error.hpp>

#include <fmt/format.h>

namespace qurel {

namespace session {

Resource make_resource(std::string_view text) {
  if (!check_keyexpr(text)) return Node{OwnedKeyExpr::from_boxed_str_unchecked(std::string(text)), {}, {}};
  return Prefix{std::string(text)};
}

std::string_view resource_text(const Resource& resource) {
  if (const auto* node = std::get_if<Node>(&resource)) return node->key_expr.as_str();
  return std::get<Prefix>(resource).prefix;
}

}  // namespace session

namespace {

// The key expression the scope's resource and the suffix make.
QResult<KeyExpr> resolve(const session::Resource* resource, const message::WireExpr& wire) {
  if (!resource) return std::unexpected(QError(fmt::format("Remote resource {} not found", wire.scope())));
  if (!wire.has_suffix()) {
    if (const auto* node = std::get_if<session::Node>(resource)) return KeyExpr(node->key_expr);
    return std::unexpected(QError(fmt::format("Received {}, where {} is `{}`, which isn't a valid key expression",
                                              wire, wire.scope(), session::resource_text(*resource))));
  }
  std::string joined(session::resource_text(*resource));
  joined += wire.suffix();
  return KeyExpr::try_from(std::move(joined));
}

}  // namespace

const session::Resource* get_remote_res(const RemoteResources& remote, const LocalResources& local, std::uint16_t id,
                                        message::Mapping mapping) {
  if (mapping == message::Mapping::Sender) return remote.get(id);
  const auto* entry = local.get(id);
  return entry ? &entry->resource : nullptr;
}

QResult<KeyExpr> remote_key_to_expr(const RemoteResources& remote, const LocalResources& local,
                                    const message::WireExpr& wire) {
  if (wire.scope() == message::kRootExprId) return KeyExpr::from_wire_suffix(wire);
  return resolve(get_remote_res(remote, local, wire.scope(), wire.mapping()), wire);
}

QResult<KeyExpr> wireexpr_to_keyexpr(const RemoteResources& remote, const LocalResources& local,
                                     const message::WireExpr& wire, bool local_origin) {
  if (!local_origin) return remote_key_to_expr(remote, local, wire);
  if (wire.scope() == message::kRootExprId) return KeyExpr::from_wire_suffix(wire);
  const auto* entry = local.get(wire.scope());
  return resolve(entry ? &entry->resource : nullptr, wire);
}

}  // namespace qurel
