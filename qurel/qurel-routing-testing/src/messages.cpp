#include <qurel/net/testing/messages.hpp>

#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/locator.hpp>

#include <utility>

namespace qurel::net::testing {

message::WireExpr key(std::string_view text, message::Mapping mapping) {
  return message::WireExpr(message::kRootExprId, std::string(text), mapping);
}

message::Declare declare_of(message::DeclareBody body, std::optional<message::InterestId> interest_id) {
  return message::Declare{.interest_id = interest_id,
                          .ext_qos = message::QoSType::declare(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {},
                          .body = std::move(body)};
}

void declare(primitives::Primitives& face, message::DeclareBody body) {
  message::Declare msg = declare_of(std::move(body));
  face.send_declare(msg);
}

message::Interest interest_of(message::InterestId id, message::InterestMode mode, message::InterestOptions options,
                              std::optional<std::string_view> expr, message::Mapping mapping) {
  return message::Interest{.id = id,
                           .mode = mode,
                           .options = options,
                           .wire_expr = expr ? std::optional(key(*expr, mapping)) : std::nullopt,
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {}};
}

message::Request request_of(message::RequestId id, std::string_view expr, message::QoSType qos,
                            message::Mapping mapping) {
  return message::Request{.id = id,
                          .wire_expr = key(expr, mapping),
                          .ext_qos = qos,
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {},
                          .ext_target = message::QueryTarget::All,
                          .ext_budget = std::nullopt,
                          .ext_timeout = std::nullopt,
                          .payload = {}};
}

namespace {

// Runs `fn` under both locks with `sink` collecting what it emits.
void run_in_context(TestNode& node, const std::shared_ptr<routing::FaceState>& face, const ContextCall& fn,
                    routing::DeclarationSink& sink) {
  auto ctrl = node.tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
  auto t = node.tables()->tables.write(routing::kTablesLockPoisoned);
  routing::DispatchContext ctx{node.tables(), t->data, face, sink, *ctrl};
  fn(*t, ctx);
}

}  // namespace

void with_context(TestNode& node, const std::shared_ptr<routing::FaceState>& face, const ContextCall& fn) {
  routing::DeclarationSink sink;
  run_in_context(node, face, fn, sink);
}

void with_context_delivered(TestNode& node, const std::shared_ptr<routing::FaceState>& face, const ContextCall& fn) {
  routing::DeclarationSink sink;
  run_in_context(node, face, fn, sink);
  sink.deliver();
}

links::Link link_on(std::vector<std::string> interfaces, links::LinkAuthId id) {
  const auto at = protocol::Locator::from_str("tcp/127.0.0.1:7447").value();
  return links::Link{.src = at,
                     .dst = at,
                     .group = std::nullopt,
                     .mtu = 1500,
                     .is_streamed = true,
                     .interfaces = std::move(interfaces),
                     .auth_identifier = std::move(id),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
}

}  // namespace qurel::net::testing
