// The routing tests' vocabulary: the messages a session sends, as the tests of the routing
// core, the strategies, the runtime and the routing benchmarks write them (whole keys as wire
// expressions of the root scope, Sender mapping unless a test names another; declaration QoS),
// a dispatch context as the core hands it to a strategy, and the TCP link a fake transport
// reports.
// Thread safety: the message makers are pure; with_context locks the node's tables as the core
// does, from the test's thread.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/request.hpp>
#include <qurel/net/routing/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::net::testing {

class TestNode;

// The whole key as a wire expression, as a session sends it (Sender mapping).
message::WireExpr key(std::string_view text, message::Mapping mapping = message::Mapping::Sender);

// A declaration of `body` as a face's party sends it: declaration QoS, no routing context,
// answering `interest_id` (none: not part of an interest's current answer).
message::Declare declare_of(message::DeclareBody body, std::optional<message::InterestId> interest_id = std::nullopt);

// Sends `body` on `face` as its party would.
void declare(primitives::Primitives& face, message::DeclareBody body);

// An interest as a session sends it: `options` of `expr` (none: of every key), whose key has
// `mapping`.
message::Interest interest_of(message::InterestId id, message::InterestMode mode, message::InterestOptions options,
                              std::optional<std::string_view> expr = std::nullopt,
                              message::Mapping mapping = message::Mapping::Sender);

// A request for every queryable of `expr` at `qos`, without budget, timeout or payload, whose
// key has `mapping`.
message::Request request_of(message::RequestId id, std::string_view expr,
                            message::QoSType qos = message::QoSType::default_qos(),
                            message::Mapping mapping = message::Mapping::Sender);

// Runs `fn(tables, ctx)` with a dispatch context whose source is `face`, under the node's
// control mutex and tables write lock, as the core calls the strategies. What the call emits
// toward other faces is dropped (the test reads the tables or the strategy's state);
// with_context_delivered delivers it once both locks are released, as the core does.
using ContextCall = std::function<void(routing::Tables&, routing::DispatchContext&)>;
void with_context(TestNode& node, const std::shared_ptr<routing::FaceState>& face, const ContextCall& fn);
void with_context_delivered(TestNode& node, const std::shared_ptr<routing::FaceState>& face, const ContextCall& fn);

// A streamed TCP link of MTU 1500 from and to tcp/127.0.0.1:7447 on `interfaces`, with the
// authentication `id`, without priorities or reliability.
links::Link link_on(std::vector<std::string> interfaces, links::LinkAuthId id = links::LinkAuthId::tcp());

}  // namespace qurel::net::testing
