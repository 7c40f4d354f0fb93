// The session's two expression-id tables and the resolution of wire expressions against them.
// local_resources holds the prefixes this session declared (LocalResource, with the count of
// wire declarations sharing the id); remote_resources the prefixes the other side declared
// toward it. An entry is a session::Resource: a Node when its text is a key expression (with
// the subscribers whose key expressions intersect it, so data under the id finds them without
// matching again), a Prefix when the text only makes sense joined with a suffix.
// Thread safety: none of its own: the tables live in the session's state, under its lock, and
// the resolution functions only read them.
#pragma once

#include <qurel/api/key_expr.hpp>
#include <qurel/collections/int_hash_map.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qurel {

// A subscriber's shared state (completed where subscribers are defined).
struct SubscriberState;

namespace session {

// A declared text that is not a key expression by itself (it ends with "/", say).
struct Prefix {
  std::string prefix;
};

// A declared text that is a key expression, with the subscribers and liveliness subscribers
// whose key expressions intersect it.
struct Node {
  OwnedKeyExpr key_expr;
  std::vector<std::shared_ptr<SubscriberState>> subscribers;
  std::vector<std::shared_ptr<SubscriberState>> liveliness_subscribers;
};

using Resource = std::variant<Prefix, Node>;

// A Node when `text` is a valid key expression, a Prefix otherwise; either holds a copy.
Resource make_resource(std::string_view text);
// The declared text: the prefix, or the key expression's text.
std::string_view resource_text(const Resource& resource);

}  // namespace session

// An entry of local_resources.
struct LocalResource {
  session::Resource resource;
  // The wire declarations that use this id; 1 when created.
  std::uint32_t ref_count = 1;
  // Set once the declaration's message was handed to the routing face.
  bool declared = false;
};

using LocalResources = collections::IntHashMap<std::uint16_t, LocalResource>;
using RemoteResources = collections::IntHashMap<std::uint16_t, session::Resource>;

// The resource a scope id names: with the Sender mapping the other side's declaration
// (remote_resources), with Receiver one of ours (local_resources); null when absent.
const session::Resource* get_remote_res(const RemoteResources& remote, const LocalResources& local, std::uint16_t id,
                                        message::Mapping mapping);

// A received wire expression as a key expression. Scope 0: the suffix, validated. Otherwise
// the resource of the scope (by its mapping): without a suffix, the Node's key expression (its
// shared text, no copy); with one, the resource's text joined with the suffix, validated.
// Errors: "Remote resource {id} not found"; "Received {wire}, where {id} is `{text}`, which
// isn't a valid key expression" for a suffix-less Prefix; InvalidKeyExpr for a text that
// breaks the rules. Callers log the error and ignore the message.
QResult<KeyExpr> remote_key_to_expr(const RemoteResources& remote, const LocalResources& local,
                                    const message::WireExpr& wire);

// A wire expression as a key expression. With `local` false, remote_key_to_expr; with
// `local` true (the session's own publication delivered to itself) the scope always names an
// entry of local_resources, whatever the mapping. Same errors.
QResult<KeyExpr> wireexpr_to_keyexpr(const RemoteResources& remote, const LocalResources& local,
                                     const message::WireExpr& wire, bool local_origin);

}  // namespace qurel
