#include "adminspace/adminspace.hpp"

#include <qurel/api/admin_space.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/task_controller.hpp>

#include <fmt/format.h>

#include <utility>

#include "adminspace/handlers.hpp"
#include "session_inner.hpp"

namespace qurel::adminspace {

namespace {

// Per slot: the chunks joined to the root key for the handler key, and the trailing wildcard
// chunk that the base key leaves out (empty: none).
struct SlotKeys {
  std::string_view base;
  std::string_view wildcard;
};

constexpr std::array<SlotKeys, kHandlerSlots> kSlotKeys = {{
    {"", ""},
    {"metrics", ""},
    {"linkstate", "*"},
    {"subscriber", "**"},
    {"publisher", "**"},
    {"queryable", "**"},
    {"querier", "**"},
    {"token", "**"},
    {"route/successor", "**"},
    {"plugins", "**"},
    {"status/plugins", "**"},
}};

OwnedKeyExpr slot_key(const OwnedKeyExpr& root, std::string_view suffix) {
  if (suffix.empty()) return root;
  return root.div(keyexpr::from_str_unchecked(suffix));
}

// The admin space and its face hold each other, and the admin space holds the runtime: when the
// runtime closes, the face is taken out, so that the runtime's close (which removes every face
// from routing) leaves nothing alive.
asio::awaitable<void> release_admin_face_at_close(task::CancellationToken closing, std::weak_ptr<AdminSpace> space) {
  co_await closing.cancelled();
  if (std::shared_ptr<AdminSpace> held = space.lock()) held->release_face();
}

}  // namespace

std::vector<HandlerEntry> handler_table(const OwnedKeyExpr& root, const HandlerSet& handlers) {
  std::vector<HandlerEntry> table;
  for (std::size_t slot = 0; slot < kHandlerSlots; ++slot) {
    if (handlers[slot] == nullptr) continue;
    const SlotKeys& keys = kSlotKeys[slot];
    OwnedKeyExpr base = slot_key(root, keys.base);
    OwnedKeyExpr key = slot_key(base, keys.wildcard);
    table.push_back(HandlerEntry{.key = std::move(key), .base = std::move(base), .handler = handlers[slot]});
  }
  return table;
}

const HandlerSet& node_handlers() {
  static constexpr HandlerSet kHandlers = {
      local_data,
      metrics,
      linkstate_data,
      subscribers_data,
      publishers_data,
      queryables_data,
      queriers_data,
      tokens_data,
      route_successor,
      plugins_data,
      plugins_status,
  };
  return kHandlers;
}

OwnedKeyExpr root_key(const protocol::QurelIdProto& qid, protocol::WhatAmI whatami) {
  // An id's text is lower-case hexadecimal and a role text one plain word: always a key.
  return OwnedKeyExpr::from_boxed_str_unchecked(fmt::format("@/{}/{}", qid, whatami));
}

AdminSpace::AdminSpace(const net::runtime::Runtime& runtime, OwnedKeyExpr root, std::vector<HandlerEntry> handlers,
                       std::uint32_t queryable_id)
    : qid_(runtime->qid()),
      whatami_(runtime->whatami()),
      span_(log::Span::frame("adminspace", {{"qid", fmt::format("{}", runtime->qid())}})),
      root_(std::move(root)),
      handlers_(std::move(handlers)),
      context_(std::make_shared<const AdminContext>(AdminContext{runtime})),
      queryable_id_(queryable_id) {}

AdminSpace::~AdminSpace() = default;

std::shared_ptr<AdminSpace> AdminSpace::for_test(const net::runtime::Runtime& runtime,
                                                 std::vector<HandlerEntry> handlers,
                                                 std::shared_ptr<net::primitives::Primitives> face) {
  auto space = std::make_shared<AdminSpace>(runtime, root_key(runtime->qid(), runtime->whatami()),
                                            std::move(handlers), runtime->next_id());
  space->set_face(std::move(face));
  return space;
}

void AdminSpace::start(const net::runtime::Runtime& runtime) { start_with(runtime, node_handlers()); }

void AdminSpace::start_with(const net::runtime::Runtime& runtime, const HandlerSet& handlers) {
  OwnedKeyExpr root = root_key(runtime->qid(), runtime->whatami());
  // Held to the end: configuration first, then routing's locks inside the declarations.
  auto config = net::runtime::live_config(runtime).lock();
  if ((*config)->adminspace.permissions.write && !(*config)->access_control.enabled) {
    // Nothing identifies a writer: whoever routing reaches may rewrite plug-in settings.
    QLOG(warn, kAdminSpaceLog,
         "adminspace.permissions.write is set and access_control is disabled: any node that reaches {}/config/** "
         "can change this node's plug-in settings",
         root);
  }
  std::vector<HandlerEntry> table = handler_table(root, handlers);
  auto space = std::make_shared<AdminSpace>(runtime, std::move(root), std::move(table), runtime->next_id());
  {
    // The plug-in section keeps the validator weakly. Replaced on a copy, as every live change
    // is made.
    config::Config changed = config->config();
    changed.plugins.set_validator(space);
    *config = std::move(changed).expanded();
  }
  log::Span span(space->span_);
  std::shared_ptr<net::routing::Face> face =
      net::runtime::gateway(runtime).new_session(std::make_shared<AdminFace>(space));
  space->set_face(face);
  message::Declare queryable = declare_message(message::DeclareQueryable{
      .id = runtime->next_id(),
      .wire_expr = message::WireExpr::from_key(fmt::format("{}/**", space->root_)),
      .ext_info = message::QueryableInfoType{.complete = false, .distance = 0}});
  face->send_declare(queryable);
  message::Declare subscriber = declare_message(message::DeclareSubscriber{
      .id = runtime->next_id(), .wire_expr = message::WireExpr::from_key(fmt::format("{}/config/**", space->root_))});
  face->send_declare(subscriber);
  net::runtime::task_controller(runtime).spawn_with_rt(
      runtime::QRuntime::Net, release_admin_face_at_close(runtime.get_cancellation_token(), space));
}

std::shared_ptr<net::primitives::Primitives> AdminSpace::face() const { return *primitives_.lock(); }

void AdminSpace::release_face() { set_face(nullptr); }

void AdminSpace::set_face(std::shared_ptr<net::primitives::Primitives> face) {
  std::shared_ptr<net::primitives::Primitives> earlier;
  {
    auto slot = primitives_.lock();
    earlier = std::exchange(*slot, std::move(face));
  }
}

void AdminSpace::send_interest(message::Interest& msg) {
  QLOG(trace, kAdminSpaceLog, "Recv interest {}", debug_text(msg));
}

void AdminSpace::send_response(message::Response& msg) {
  QLOG(trace, kAdminSpaceLog, "recv Response {}", debug_text(msg));
}

void AdminSpace::send_response_final(message::ResponseFinal& msg) {
  QLOG(trace, kAdminSpaceLog, "recv ResponseFinal {}", debug_text(msg));
}

// ---- The face's outgoing side.

bool AdminFace::send_interest(net::routing::RoutingContext<message::Interest>& ctx) {
  space_->send_interest(ctx.msg);
  return true;
}

bool AdminFace::send_declare(net::routing::RoutingContext<message::Declare>& ctx) {
  space_->send_declare(ctx.msg);
  return true;
}

bool AdminFace::send_push(message::Push& msg, protocol::Reliability reliability) {
  space_->send_push_consume(msg, reliability, true);
  return true;
}

bool AdminFace::send_request(message::Request& msg) {
  space_->send_request(msg);
  return true;
}

bool AdminFace::send_response(message::Response& msg) {
  space_->send_response(msg);
  return true;
}

bool AdminFace::send_response_final(message::ResponseFinal& msg) {
  space_->send_response_final(msg);
  return true;
}

// The starter the session opening gives the runtime builder.
void start(const net::runtime::Runtime& runtime) { AdminSpace::start(runtime); }

}  // namespace qurel::adminspace
