#include <qurel/net/testing/routing_ops.hpp>

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::net::testing {

namespace detail::routing_ops {

// Reads the operation bytes; past the end every read gives 0.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  std::uint8_t next() { return done() ? 0 : data_[pos_++]; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

constexpr std::array<const char*, 10> kExprs = {"a", "a/b", "a/*", "a/**", "**", "b/c", "a/b/c", "a/$*x", "", "b/**"};
constexpr std::size_t kFaces = 4;

message::WireExpr wire(Bytes& in) {
  const std::uint8_t b = in.next();
  const std::string suffix = kExprs[b % kExprs.size()];
  // Mostly whole keys; sometimes a small id of either side with a suffix.
  if ((b >> 4) < 12) return message::WireExpr(message::kRootExprId, suffix, message::Mapping::Sender);
  const auto scope = static_cast<message::ExprId>(1 + (b >> 4) % 3);
  const message::Mapping mapping = (b & 0x80) != 0 ? message::Mapping::Receiver : message::Mapping::Sender;
  return message::WireExpr(scope, suffix.empty() ? std::string() : "/" + suffix, mapping);
}

void one_op(Bytes& in, std::vector<std::optional<TestNode::Session>>& faces) {
  const std::uint8_t op = in.next();
  std::optional<TestNode::Session>& slot = faces[(op >> 4) % kFaces];
  if (!slot) return;
  routing::Face& face = *slot->face;
  const auto id = static_cast<message::EntityId>(in.next() % 4);
  message::Declare declare = declare_of(message::DeclareFinal{});
  switch (op % 12) {
    case 0: declare = declare_of(message::DeclareSubscriber{id, wire(in)}); break;
    case 1: declare = declare_of(message::UndeclareSubscriber{id, message::WireExpr::empty()}); break;
    case 2: declare = declare_of(message::DeclareQueryable{id, wire(in), {(in.next() & 1) != 0, in.next()}}); break;
    case 3: declare = declare_of(message::UndeclareQueryable{id, message::WireExpr::empty()}); break;
    case 4: declare = declare_of(message::DeclareToken{id, wire(in)}); break;
    case 5: declare = declare_of(message::UndeclareToken{id, (in.next() & 1) != 0 ? wire(in) : message::WireExpr::empty()}); break;
    case 6: declare = declare_of(message::DeclareKeyExpr{static_cast<message::ExprId>(1 + id % 3), wire(in)}); break;
    case 7: declare = declare_of(message::UndeclareKeyExpr{static_cast<message::ExprId>(1 + id % 3)}); break;
    case 8: {
      const std::uint8_t b = in.next();
      message::Interest interest{.id = id,
                                 .mode = static_cast<message::InterestMode>(b % 4),
                                 .options = message::InterestOptions(in.next()),
                                 .wire_expr = (b & 0x10) != 0 ? std::optional(wire(in)) : std::nullopt,
                                 .ext_qos = message::QoSType::declare(),
                                 .ext_tstamp = std::nullopt,
                                 .ext_nodeid = {}};
      face.send_interest(interest);
      return;
    }
    case 9: {
      message::Request request{.id = id,
                               .wire_expr = wire(in),
                               .ext_qos = message::QoSType::default_qos(),
                               .ext_tstamp = std::nullopt,
                               .ext_nodeid = {},
                               .ext_target = static_cast<message::QueryTarget>(in.next() % 3),
                               .ext_budget = std::nullopt,
                               .ext_timeout = std::nullopt,
                               .payload = {}};
      face.send_request(request);
      return;
    }
    case 10: {
      if ((in.next() & 1) != 0) {
        message::ResponseFinal final_reply{.rid = id, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt};
        face.send_response_final(final_reply);
      } else {
        message::Response reply{.rid = id,
                                .wire_expr = wire(in),
                                .payload = message::Reply{},
                                .ext_qos = message::QoSType::default_qos(),
                                .ext_tstamp = std::nullopt,
                                .ext_respid = std::nullopt};
        face.send_response(reply);
      }
      return;
    }
    default:
      face.send_close();
      slot.reset();
      return;
  }
  face.send_declare(declare);
}

}  // namespace detail::routing_ops

std::string run_routing_ops(std::span<const std::uint8_t> data) {
  namespace dro = detail::routing_ops;
  auto node = TestNode::create("{mode: 'router', id: 'a1'}");
  if (!node) return "the node could not be built: " + node.error().message();
  std::vector<std::optional<TestNode::Session>> faces;
  std::vector<std::weak_ptr<routing::FaceState>> states;
  for (std::size_t i = 0; i < dro::kFaces; ++i) {
    faces.emplace_back((*node)->session());
    states.push_back(faces.back()->face->state);
  }
  dro::Bytes in(data);
  while (!in.done()) dro::one_op(in, faces);
  for (auto& slot : faces) {
    if (slot) slot->face->send_close();
    slot.reset();
  }
  std::string failed;
  {
    auto tables = (*node)->tables()->tables.read();
    if (tables->data.root_res->child_count() != 0) failed = "the resource tree keeps nodes after every face closed";
    else if (!tables->data.faces.empty()) failed = "a closed face stayed in the faces map";
  }
  if (failed.empty()) {
    for (const auto& state : states) {
      if (!state.expired()) failed = "a closed face's state is still held";
    }
  }
  (*node)->tables()->close();
  return failed;
}

}  // namespace qurel::net::testing
