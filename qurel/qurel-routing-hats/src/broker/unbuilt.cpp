// The broker operations that are not built yet (subscribers, queryables, tokens, current
// declarations and interest records): each stops the program, naming itself, so that no
// caller mistakes one for a working operation.
#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/result/assert.hpp>

#include <string>

namespace qurel::net::routing::hat::broker {

namespace {

[[noreturn]] void broker_op_not_built(std::string_view op) {
  const std::string text = "the broker strategy's " + std::string(op) + " is not built yet";
  ::qurel::detail::assert_failed(text, "false", std::source_location::current());
}

}  // namespace

void Hat::register_token(DispatchContext&, message::EntityId, const std::shared_ptr<Resource>&, NodeId) {
  broker_op_not_built("register_token");
}
std::shared_ptr<Resource> Hat::unregister_token(DispatchContext&, message::EntityId, const std::shared_ptr<Resource>&,
                                                NodeId) {
  broker_op_not_built("unregister_token");
}
ResourceSet Hat::unregister_face_tokens(DispatchContext&) { broker_op_not_built("unregister_face_tokens"); }
void Hat::propagate_token(DispatchContext&, const std::shared_ptr<Resource>&) {
  broker_op_not_built("propagate_token");
}
void Hat::unpropagate_token(DispatchContext&, const std::shared_ptr<Resource>&) {
  broker_op_not_built("unpropagate_token");
}
bool Hat::remote_tokens_of(const TablesData&, const std::shared_ptr<Resource>&) const {
  broker_op_not_built("remote_tokens_of");
}
ResourceMap<Sources> Hat::sourced_tokens(const TablesData&) const { broker_op_not_built("sourced_tokens"); }

}  // namespace qurel::net::routing::hat::broker
