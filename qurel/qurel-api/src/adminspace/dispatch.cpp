// Key-expression ids declared to the admin face, and the dispatch of queries to the handlers.
#include <qurel/api/encoding.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>

#include <fmt/format.h>

#include <utility>

#include "adminspace/adminspace.hpp"
#include "queryable_state.hpp"

namespace qurel::adminspace {

QResult<OwnedKeyExpr> AdminSpace::key_expr_to_string(const message::WireExpr& wire) const {
  if (wire.scope() == message::kRootExprId) {
    QResult<keyexpr> key = keyexpr::try_from(wire.suffix());
    if (!key) return std::unexpected(std::move(key.error()));
    return OwnedKeyExpr(*key);
  }
  std::string text;
  {
    auto mappings = mappings_.lock();
    auto found = mappings->find(wire.scope());
    if (found == mappings->end()) return std::unexpected(QERR("Failed to resolve ExprId {}", wire.scope()));
    text = found->second;
  }
  text.append(wire.suffix());
  return OwnedKeyExpr::try_from(std::move(text));
}

void AdminSpace::send_declare(message::Declare& msg) {
  QLOG(trace, kAdminSpaceLog, "Recv declare {}", debug_text(msg));
  const auto* declared = std::get_if<message::DeclareKeyExpr>(&msg.body);
  if (declared == nullptr) return;
  QResult<OwnedKeyExpr> key = key_expr_to_string(declared->wire_expr);
  if (!key) {
    QLOG(error, kAdminSpaceLog, "Unknown expr_id {}! ({})", declared->id, key.error());
    return;
  }
  (*mappings_.lock())[declared->id] = std::string(key->as_str());
}

void AdminSpace::send_request(message::Request& msg) {
  QLOG(trace, kAdminSpaceLog, "recv Request {}", debug_text(msg));
  log::Span span(span_);
  std::shared_ptr<net::primitives::Primitives> face = this->face();
  // Gone only while the runtime closes: nothing can be answered any more.
  if (!face) return;
  auto send_final = [&] {
    message::ResponseFinal final{.rid = msg.id, .ext_qos = msg.ext_qos, .ext_tstamp = std::nullopt};
    face->send_response_final(final);
  };
  {
    auto config = net::runtime::live_config(context_->runtime).lock();
    if (!(*config)->adminspace.permissions.read) {
      QLOG(error, kAdminSpaceLog, "Received GET on '{}' but adminspace.permissions.read=false in configuration",
           msg.wire_expr);
      send_final();
      return;
    }
  }
  QResult<OwnedKeyExpr> key = key_expr_to_string(msg.wire_expr);
  if (!key) {
    QLOG(error, kAdminSpaceLog, "Unknown KeyExpr: {}", key.error());
    send_final();
    return;
  }
  message::Query& request = msg.payload;
  std::optional<QueryValue> value;
  if (request.ext_body) {
    value = QueryValue{.payload = QBytes(request.ext_body->payload),
                       .encoding = Encoding::from_wire(request.ext_body->encoding)};
  }
  std::optional<QBytes> attachment;
  if (request.ext_attachment) attachment = QBytes(*request.ext_attachment);
  auto inner = std::make_shared<QueryInner>(KeyExpr(*key), protocol::Parameters::owned(request.parameters), qid_,
                                            ReplyPrimitives(FaceReplyPath{.face = std::move(face), .session = {}}),
                                            request.ext_sinfo, msg.id, msg.ext_qos.as_u8());
  const Query query(std::move(inner), queryable_id_, std::move(value), std::move(attachment));
  for (const HandlerEntry& entry : handlers_) {
    if (query.key_expr().intersects(entry.key)) entry.handler(entry.base, *context_, query);
  }
}

}  // namespace qurel::adminspace
