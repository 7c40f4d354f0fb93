// Sourced declarations: what a router declared travels along its own tree, each router
// passing it to its children there; and the clean-up when routers leave the graph.
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_context.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::sourced {

const log::Target& sub_target() {
  static const log::Target target{"qurel::net::routing::hat::router::pubsub"};
  return target;
}
const log::Target& qabl_target() {
  static const log::Target target{"qurel::net::routing::hat::router::queries"};
  return target;
}
const log::Target& token_target() {
  static const log::Target target{"qurel::net::routing::hat::router::token"};
  return target;
}

// The texts and habits of one kind of sourced declaration.
struct Kind {
  // Made once: a target looked up per declaration would take the log registry's lock each time.
  const log::Target& (*target)();
  // In "Error propagating {name} ...".
  const char* name;
  // In "Propagating {ready_name} ...: tree for node ... not yet ready".
  const char* ready_name;
  // Tokens log a child missing from the graph and the skipped source face; the others skip both
  // silently.
  bool loud_children;
};

constexpr Kind kSub{sub_target, "sub", "sub", false};
constexpr Kind kQabl{qabl_target, "qabl", "qabl", false};
constexpr Kind kToken{token_target, "token", "liveliness", true};

// The faces toward `children`, except `src_face`, with `kind`'s log lines for the children it
// cannot serve. `forget` selects the withdrawal's quieter habits.
std::vector<std::shared_ptr<FaceState>> child_faces(const Hat& hat, const TablesData& tables,
                                                    const std::vector<net_protocol::NodeIndex>& children,
                                                    const std::shared_ptr<FaceState>& src_face, const Kind& kind,
                                                    bool forget) {
  const log::Target& target = kind.target();
  const bool loud = kind.loud_children && !forget;
  const net_protocol::Network& net = network_of(hat);
  std::vector<std::shared_ptr<FaceState>> faces;
  faces.reserve(children.size());
  for (net_protocol::NodeIndex child : children) {
    const net_protocol::Node* node = net.graph().get(child);
    if (node == nullptr) {
      if (loud) {
        target.write(log::Level::error, fmt::format("Network graph doesn't contain destination node node_id={}",
                                                    static_cast<std::uint16_t>(child)));
      }
      continue;
    }
    std::shared_ptr<FaceState> face = hat.face_toward(tables, node->qid);
    if (!face) {
      if (target.enabled(log::Level::trace)) {
        target.write(log::Level::trace, fmt::format("Unable to find face for qid {}", node->qid));
      }
      continue;
    }
    if (src_face && face->id == src_face->id) {
      if (loud && target.enabled(log::Level::trace)) {
        target.write(log::Level::trace, fmt::format("Will not propagate token to child face face={}", face->to_string()));
      }
      continue;
    }
    faces.push_back(std::move(face));
  }
  return faces;
}

// Puts the body `make(key)` gives, with `routing_context` as node id, into `sink` toward each of
// `faces`.
template <class MakeBody>
void send_to_faces(const std::vector<std::shared_ptr<FaceState>>& faces, const std::shared_ptr<Resource>& res,
                   NodeId routing_context, const Kind& kind, const MakeBody& make, DeclarationSink& sink) {
  const log::Target& target = kind.target();
  const bool debug = target.enabled(log::Level::debug);
  for (const std::shared_ptr<FaceState>& face : faces) {
    if (debug) target.write(log::Level::debug, fmt::format("dst={}", face->to_string()));
    RoutingContext<message::Declare> routed(message::Declare{.interest_id = std::nullopt,
                                                             .ext_qos = message::QoSType::declare(),
                                                             .ext_tstamp = std::nullopt,
                                                             .ext_nodeid = {.node_id = routing_context},
                                                             .body = make(Resource::decl_key(res, face, sink))},
                                            res->expr());
    sink(face->primitives, std::move(routed));
  }
}

// Sends the body `make` gives to the face toward each child of `children`, except `src_face`.
template <class MakeBody>
void send_to_children(const Hat& hat, TablesData& tables, const std::vector<net_protocol::NodeIndex>& children,
                      const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& src_face,
                      NodeId routing_context, const Kind& kind, bool forget, const MakeBody& make,
                      DeclarationSink& sink) {
  send_to_faces(child_faces(hat, tables, children, src_face, kind, forget), res, routing_context, kind, make, sink);
}

// Sends along the tree of `source`: its index in the graph is the routing context.
template <class MakeBody>
void propagate(const Hat& hat, TablesData& tables, const std::shared_ptr<Resource>& res,
               const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source, const Kind& kind, bool forget,
               const MakeBody& make, DeclarationSink& sink) {
  const log::Target& target = kind.target();
  const net_protocol::Network& net = network_of(hat);
  const char* forget_word = forget ? "forget " : "";
  const std::optional<net_protocol::NodeIndex> index = net.get_idx(source);
  if (!index) {
    target.write(log::Level::error, fmt::format("Error propagating {}{} {}: cannot get index of {}!", forget_word,
                                                kind.name, res->expr(), source));
    return;
  }
  if (*index >= net.trees().size()) {
    if (target.enabled(log::Level::trace)) {
      target.write(log::Level::trace,
                   fmt::format("Propagating {}{} {}: tree for node {} sid:{} not yet ready", forget_word,
                               forget ? kind.name : kind.ready_name, res->expr(), *index, source));
    }
    return;
  }
  const std::vector<net_protocol::NodeIndex>& children = net.trees()[*index].children;
  if (kind.loud_children && !forget && target.enabled(log::Level::trace)) {
    target.write(log::Level::trace, fmt::format("Propagating token to tree children dst=[{}]", fmt::join(children, ", ")));
  }
  send_to_children(hat, tables, children, res, src_face, routing_context_of(*index), kind, forget, make, sink);
}

constexpr auto subscriber_body = [](message::WireExpr key) -> message::DeclareBody {
  return message::DeclareSubscriber{.id = 0, .wire_expr = std::move(key)};
};
constexpr auto token_body = [](message::WireExpr key) -> message::DeclareBody {
  return message::DeclareToken{.id = 0, .wire_expr = std::move(key)};
};
constexpr auto forget_subscriber_body = [](message::WireExpr key) -> message::DeclareBody {
  return message::UndeclareSubscriber{.id = 0, .ext_wire_expr = std::move(key)};
};
constexpr auto forget_queryable_body = [](message::WireExpr key) -> message::DeclareBody {
  return message::UndeclareQueryable{.id = 0, .ext_wire_expr = std::move(key)};
};
constexpr auto forget_token_body = [](message::WireExpr key) -> message::DeclareBody {
  return message::UndeclareToken{.id = 0, .ext_wire_expr = std::move(key)};
};
auto queryable_body(const message::QueryableInfoType& info) {
  return [info](message::WireExpr key) -> message::DeclareBody {
    return message::DeclareQueryable{.id = 0, .wire_expr = std::move(key), .ext_info = info};
  };
}

// Strips from every resource of `set` the holders (this node excepted) that are no longer
// nodes of `net`, and their entries from `held_by`. A resource left with no holder leaves the
// set; one that lost its last holder other than this node is returned.
template <class HoldersOf>
ResourceSet strip_departed(const net_protocol::Network& net, ResourceSet& set, HeldBy& held_by,
                           const QurelIdProto& own, HoldersOf&& holders_of) {
  // The stripped holders are exactly the routers, this node excepted, that left the graph.
  std::erase_if(held_by, [&](const auto& entry) { return entry.first != own && !net.get_idx(entry.first).has_value(); });
  ResourceSet lost;
  for (auto it = set.begin(); it != set.end();) {
    auto& holders = holders_of(**it);
    const std::size_t before = holders.size();
    holders.erase_if([&](const auto& entry) {
      const QurelIdProto* qid;
      if constexpr (requires { entry.first; }) {
        qid = &entry.first;
      } else {
        qid = &entry;
      }
      return *qid != own && !net.get_idx(*qid).has_value();
    });
    if (holders.size() != before && !held_by_other(holders, own)) lost.insert(*it);
    it = holders.empty() ? set.erase(it) : std::next(it);
  }
  return lost;
}

}  // namespace detail::sourced

namespace ds = detail::sourced;

void Hat::propagate_sourced_subscriber(TablesData& tables, const std::shared_ptr<Resource>& res,
                                       const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kSub, false, ds::subscriber_body, sink);
}

void Hat::propagate_sourced_queryable(TablesData& tables, const std::shared_ptr<Resource>& res,
                                      const message::QueryableInfoType& info,
                                      const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kQabl, false, ds::queryable_body(info), sink);
}

void Hat::propagate_sourced_token(TablesData& tables, const std::shared_ptr<Resource>& res,
                                  const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kToken, false, ds::token_body, sink);
}

void Hat::propagate_forget_sourced_subscriber(TablesData& tables, const std::shared_ptr<Resource>& res,
                                              const std::shared_ptr<FaceState>& src_face,
                                              const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kSub, true, ds::forget_subscriber_body, sink);
}

void Hat::propagate_forget_sourced_queryable(TablesData& tables, const std::shared_ptr<Resource>& res,
                                             const std::shared_ptr<FaceState>& src_face,
                                             const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kQabl, true, ds::forget_queryable_body, sink);
}

void Hat::propagate_forget_sourced_token(TablesData& tables, const std::shared_ptr<Resource>& res,
                                         const std::shared_ptr<FaceState>& src_face, const QurelIdProto& source,
    DeclarationSink& sink) {
  ds::propagate(*this, tables, res, src_face, source, ds::kToken, true, ds::forget_token_body, sink);
}

void Hat::send_sourced_subscriber_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                                  const std::shared_ptr<Resource>& res,
                                                  const std::shared_ptr<FaceState>& src_face,
                                                  NodeId routing_context,
    DeclarationSink& sink) {
  ds::send_to_children(*this, tables, children, res, src_face, routing_context, ds::kSub, false,
                       ds::subscriber_body, sink);
}

void Hat::send_sourced_queryable_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                                 const std::shared_ptr<Resource>& res,
                                                 const message::QueryableInfoType& info,
                                                 const std::shared_ptr<FaceState>& src_face,
                                                 NodeId routing_context,
    DeclarationSink& sink) {
  ds::send_to_children(*this, tables, children, res, src_face, routing_context, ds::kQabl, false,
                       ds::queryable_body(info), sink);
}

void Hat::send_sourced_token_to_net_children(TablesData& tables, const std::vector<std::size_t>& children,
                                             const std::shared_ptr<Resource>& res,
                                             const std::shared_ptr<FaceState>& src_face, NodeId routing_context,
    DeclarationSink& sink) {
  ds::send_to_children(*this, tables, children, res, src_face, routing_context, ds::kToken, false, ds::token_body, sink);
}

void Hat::resend_to_new_children(TablesData& tables, const std::vector<std::vector<std::size_t>>& new_children,
                                 DeclarationSink& sink) {
  // Per kind and grown tree, the reverse index gives what the root holds: the pass visits those
  // resources alone, not every resource of the kind. The child faces are looked up once per
  // tree and kind (every declaration of the kind goes to the same faces).
  const auto each_grown = [&](const HeldBy& held_by, const ds::Kind& kind, const auto& send) {
    for (std::size_t i = 0; i < new_children.size(); ++i) {
      if (new_children[i].empty()) continue;
      const net_protocol::Node* root = net().graph().get(i);
      if (root == nullptr) continue;
      const auto held = held_by.find(root->qid);
      if (held == held_by.end()) continue;
      const std::vector<std::shared_ptr<FaceState>> faces =
          ds::child_faces(*this, tables, new_children[i], nullptr, kind, false);
      if (faces.empty()) continue;
      for (const std::shared_ptr<Resource>& res : held->second) send(faces, res, root->qid, routing_context_of(i));
    }
  };
  each_grown(subs_by_router_, ds::kSub, [&](const auto& faces, const auto& res, const QurelIdProto&, NodeId context) {
    ds::send_to_faces(faces, res, context, ds::kSub, ds::subscriber_body, sink);
  });
  each_grown(qabls_by_router_, ds::kQabl,
             [&](const auto& faces, const auto& res, const QurelIdProto& root, NodeId context) {
               const auto& qabls = res_hat(*res).router_qabls;
               const auto info = qabls.find(root);
               QUREL_ASSERT(info != qabls.end(), "the reverse index names only holders");
               ds::send_to_faces(faces, res, context, ds::kQabl, ds::queryable_body(info->second), sink);
             });
  each_grown(tokens_by_router_, ds::kToken, [&](const auto& faces, const auto& res, const QurelIdProto&, NodeId context) {
    ds::send_to_faces(faces, res, context, ds::kToken, ds::token_body, sink);
  });
}

ResourceSet Hat::strip_departed(Held kind) {
  if (kind == Held::Subscribers) {
    return ds::strip_departed(net(), sub_resources_, subs_by_router_, own_qid(),
                              [&](const Resource& res) -> auto& { return res_hat(res).router_subs; });
  }
  if (kind == Held::Queryables) {
    return ds::strip_departed(net(), qabl_resources_, qabls_by_router_, own_qid(),
                              [&](const Resource& res) -> auto& { return res_hat(res).router_qabls; });
  }
  return ds::strip_departed(net(), token_resources_, tokens_by_router_, own_qid(),
                            [&](const Resource& res) -> auto& { return res_hat(res).router_tokens; });
}

void Hat::release_link(DispatchContext& ctx) {
  FaceState& face = *ctx.src_face;
  std::optional<std::size_t>& link_id = face_hat(face).link_id;
  if (!link_id) return;
  net().remove_link_id(*link_id, face.qid);
  link_id.reset();
  net().outbox().defer_into(ctx.sink);
}

ResourceSet Hat::unregister_node_subscribers(const QurelIdProto& qid) {
  net().remove_link(qid);
  return strip_departed(Held::Subscribers);
}

ResourceSet Hat::unregister_node_queryables(const QurelIdProto& qid) {
  net().remove_link(qid);
  return strip_departed(Held::Queryables);
}

ResourceSet Hat::unregister_node_tokens(const QurelIdProto& qid) {
  net().remove_link(qid);
  return strip_departed(Held::Tokens);
}

}  // namespace qurel::net::routing::hat::router
