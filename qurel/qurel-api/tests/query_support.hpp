// Helpers of the query tests: a session over a fake runtime with its face at hand, responses
// and finals fed to it as routing would, and a recording reply callback.
#pragma once

#include <qurel/api/query.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session_inner.hpp"

namespace qurel::test {

inline std::string text_of(const QBytes& bytes) {
  auto contiguous = bytes.to_bytes();
  auto view = contiguous.bytes();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

inline protocol::Timestamp stamp(std::uint64_t time, std::uint8_t id = 1) {
  const std::uint8_t bytes[] = {id};
  return protocol::Timestamp{protocol::NTP64(time), protocol::QurelIdProto::try_from(bytes).value()};
}

inline message::Response reply_msg(std::uint32_t rid, std::string_view key, std::string_view payload,
                                   std::optional<protocol::Timestamp> ts = std::nullopt,
                                   std::optional<protocol::EntityGlobalIdProto> responder = std::nullopt) {
  message::Put put;
  put.timestamp = ts;
  put.payload =
      buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  message::Reply reply;
  reply.payload = std::move(put);
  return message::Response{.rid = rid,
                           .wire_expr = message::WireExpr::from_key(key),
                           .payload = std::move(reply),
                           .ext_qos = message::QoSType(0x0D),
                           .ext_tstamp = std::nullopt,
                           .ext_respid = responder};
}

inline message::Response err_msg(std::uint32_t rid, std::string_view payload,
                                 std::optional<protocol::EntityGlobalIdProto> responder) {
  message::Err err;
  err.payload =
      buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return message::Response{.rid = rid,
                           .wire_expr = message::WireExpr::empty(),
                           .payload = std::move(err),
                           .ext_qos = message::QoSType(0x0D),
                           .ext_tstamp = std::nullopt,
                           .ext_respid = responder};
}

// Runs its action when destroyed: shows when a callback's last copy went.
struct OnDrop {
  explicit OnDrop(std::function<void()> action) : action(std::move(action)) {}
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  ~OnDrop() { action(); }
  std::function<void()> action;
};

// A session over a fake runtime, with what it sent and a way in as routing.
struct QueryFixture {
  QueryFixture() : runtime(std::make_shared<api::testing::FakeRuntime>()), session(Session::init(runtime)) {}

  api::testing::RecordingPrimitives& face() const { return *runtime->faces()[0].face; }
  net::primitives::EPrimitives& routing() const { return *runtime->faces()[0].session; }
  void respond(message::Response msg) const { routing().send_response(msg); }
  void final_of(std::uint32_t rid) const {
    message::ResponseFinal msg{.rid = rid, .ext_qos = message::QoSType(0x0D), .ext_tstamp = std::nullopt};
    routing().send_response_final(msg);
  }
  std::vector<message::Request> requests() const {
    std::vector<message::Request> out;
    for (const auto& r : face().received()) {
      if (const auto* q = std::get_if<message::Request>(&r)) out.push_back(*q);
    }
    return out;
  }

  std::shared_ptr<api::testing::FakeRuntime> runtime;
  Session session;
};

// Everything a channel gives until it ends (or nothing more comes within 20 s), and whether it
// ended.
struct Drained {
  std::vector<Reply> replies;
  bool ended = false;
};

inline Drained drain(const FifoChannelHandler<Reply>& rx) {
  Drained out;
  for (;;) {
    QResult<std::optional<Reply>> next = rx.recv_for(std::chrono::seconds(20));
    if (!next) {
      out.ended = next.error().is<FifoChannelClosed>();
      return out;
    }
    if (!*next) return out;
    out.replies.push_back(std::move(**next));
  }
}

// What is queued now, without waiting; `ended` when the channel is empty and closed.
inline Drained take_now(const FifoChannelHandler<Reply>& rx) {
  Drained out;
  for (;;) {
    QResult<std::optional<Reply>> next = rx.try_recv();
    if (!next) {
      out.ended = true;
      return out;
    }
    if (!*next) return out;
    out.replies.push_back(std::move(**next));
  }
}

// The payload texts of sample replies, "!" + text for error replies.
inline std::vector<std::string> texts(const std::vector<Reply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies)
    out.push_back(r.ok() ? text_of(r.ok()->payload) : fmt::format("!{}", text_of(r.err()->payload)));
  return out;
}

inline message::WireExpr full(std::string_view key) {
  return message::WireExpr(0, std::string(key), message::Mapping::Sender);
}

// Hands `body` to the session as routing declares it, through the session's face.
inline void declare_to(const Session& s, message::DeclareBody body, std::optional<message::InterestId> interest = {}) {
  net::routing::RoutingContext<message::Declare> msg(message::Declare{.interest_id = interest,
                                                                      .ext_qos = message::QoSType::declare(),
                                                                      .ext_tstamp = std::nullopt,
                                                                      .ext_nodeid = message::NodeIdType{0},
                                                                      .body = std::move(body)});
  SessionFace(SessionAccess::inner(s)).send_declare(msg);
}

// "Put a/b", "Delete a/b" for each sample.
inline std::vector<std::string> events(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) {
    out.push_back(fmt::format("{} {}", s.kind == SampleKind::Put ? "Put" : "Delete", s.key_expr.as_str()));
  }
  return out;
}

}  // namespace qurel::test
