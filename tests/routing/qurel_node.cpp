// qurel_node: one node of the stack in a process of its own, driven line by line, for the
// routing scenarios between processes (and the benchmarks across processes).
//
//   qurel_node CONFIG.json5
//
// Reads the configuration with Config::from_json5, builds the runtime, attaches one scripted
// session to its routing (IRuntime::new_primitives) and starts the node by its role. Then it
// prints "ready" followed by the node's locators, one space before each, and reads commands
// on stdin, one per line:
//   sub <key>  unsub <key>        declare / undeclare a subscriber
//   pub <key> <n>                 a reliable, blocking put whose payload is <n> in decimal
//   flood <key> <count> <size> <cc>
//                                 <count> reliable puts, 1 to <count>, as fast as they go, on a
//                                 thread of their own: each payload is its number in decimal
//                                 padded with spaces to <size> bytes; <cc> is the congestion
//                                 control, drop or block; "flooded <key> <count>" once all went
//                                 (a count of 0: puts until the node closes, for the benchmarks)
//   slow <key> <micros>           a subscriber that prints nothing and takes <micros> over
//                                 each put on <key> (a busy reader, for the benchmarks)
//   queryable <key>               a queryable answering each query with one reply on <key>
//                                 (the query's key when <key> is wild), then its final
//   get <key>                     a query for every matching queryable
//   token <key>  untoken <key>    declare / undeclare a liveliness token
//   watch-tokens <key>            a current-and-future token interest
//   answer <key> <reply-key>      a subscriber on <key> that prints nothing and answers as the
//                                 transport's node_peer does (for the benchmarks): a put whose
//                                 payload begins with 'E' is put back on <reply-key> with the
//                                 same payload, one beginning with 'A' is answered on
//                                 <reply-key> with the count of puts received on <key> so far
//                                 (8 bytes, little-endian), any other is counted only
//   close                         closes the node and ends the program (as does end of input)
// Events on stdout, one line each, written whole and flushed under one lock:
//   sample <key> <n> <thread>     a put received (<thread>: the thread that delivered it;
//                                 <n>: its payload up to the first space)
//   reply <key>   final           a reply to a query, and the end of a query's replies
//   token+ <key>  token- <key>    a watched token appeared / vanished
//   error <text>                  a command refused (unknown, malformed); the node runs on
// Exit status: 0 after close, 1 when the configuration, the build or the start fails (the
// reason on stderr). The program dies with its parent (PR_SET_PDEATHSIG).
#include <qurel/buffers/qbuf.hpp>
#include <qurel/config/config.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/test_support/child_side.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace qurel;
namespace msg = qurel::message;

// Lines come from the transports' threads and from the command loop.
using test_support::say;
using test_support::thread_name;

msg::WireExpr full_key(std::string_view key) { return msg::WireExpr(msg::kRootExprId, std::string(key), msg::Mapping::Sender); }

msg::Declare declaration(msg::DeclareBody body) {
  return msg::Declare{.interest_id = std::nullopt,
                      .ext_qos = msg::QoSType::declare(),
                      .ext_tstamp = std::nullopt,
                      .ext_nodeid = msg::NodeIdType{},
                      .body = std::move(body)};
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The payload up to its first space (a flood's padding).
std::string payload_text(const buffers::QBuf& payload) {
  const std::vector<std::uint8_t> bytes = payload.to_vec();
  std::string text(bytes.begin(), bytes.end());
  text.resize(std::min(text.size(), text.find(' ')));
  return text;
}

buffers::QBuf text_payload(const std::string& text) {
  return buffers::QBuf::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

msg::Push reliable_put(const std::string& key, const std::string& text, protocol::CongestionControl cc) {
  msg::Put put;
  put.payload = text_payload(text);
  return msg::Push(full_key(key), msg::QoSType(protocol::Priority::Data, cc, false), std::nullopt, msg::NodeIdType{},
                   std::move(put));
}

// The scripted session: what routing sends toward it becomes event lines; queries are
// answered by its queryables at once, on the thread that delivered them.
class ScriptedSession final : public net::primitives::EPrimitives {
 public:
  void set_face(std::shared_ptr<net::primitives::Primitives> face) { state_.lock()->face = std::move(face); }
  void add_queryable(std::string key) { state_.lock()->queryables.push_back(std::move(key)); }
  void add_answering(std::string key, std::string reply_key) {
    state_.lock()->answering.insert_or_assign(std::move(key), Answering{std::move(reply_key), 0});
  }
  void add_slow(std::string key, std::chrono::microseconds per_put) {
    state_.lock()->slow.insert_or_assign(std::move(key), per_put);
  }

  bool send_interest(net::routing::RoutingContext<msg::Interest>&) override { return true; }

  bool send_declare(net::routing::RoutingContext<msg::Declare>& ctx) override {
    std::optional<std::string> line;
    {
      auto state = state_.lock();
      if (const auto* key_decl = std::get_if<msg::DeclareKeyExpr>(&ctx.msg.body)) {
        state->key_ids[key_decl->id] = resolve(*state, key_decl->wire_expr).value_or("");
      } else if (const auto* undecl_key = std::get_if<msg::UndeclareKeyExpr>(&ctx.msg.body)) {
        state->key_ids.erase(undecl_key->id);
      } else if (const auto* token = std::get_if<msg::DeclareToken>(&ctx.msg.body)) {
        std::optional<std::string> key =
            ctx.full_expr ? ctx.full_expr : resolve(*state, token->wire_expr);
        if (!key) {
          line = fmt::format("error token of unknown scope {}", token->wire_expr);
        } else {
          // Id 0 answers a current interest: its undeclaration names the key.
          if (token->id != 0) state->tokens[token->id] = *key;
          line = "token+ " + *key;
        }
      } else if (const auto* gone = std::get_if<msg::UndeclareToken>(&ctx.msg.body)) {
        auto known = state->tokens.find(gone->id);
        std::optional<std::string> key;
        if (!gone->ext_wire_expr.is_empty()) key = resolve(*state, gone->ext_wire_expr);
        if (known != state->tokens.end()) {
          if (!key) key = known->second;
          state->tokens.erase(known);
        }
        line = key ? "token- " + *key : fmt::format("error undeclaration of unknown token {}", gone->id);
      }
    }
    if (line) say(*line);
    return true;
  }

  bool send_push(msg::Push& push, protocol::Reliability) override {
    std::optional<std::string> key;
    bool quiet = false;
    std::optional<msg::Push> answer;
    std::shared_ptr<net::primitives::Primitives> face;
    const auto* put = std::get_if<msg::Put>(&push.payload);
    std::optional<std::chrono::microseconds> slow;
    {
      auto state = state_.lock();
      key = resolve(*state, push.wire_expr);
      if (key && put != nullptr) {
        if (auto answering = state->answering.find(*key); answering != state->answering.end()) {
          quiet = true;
          answer = answer_to(push, *put, answering->second);
          face = state->face;
        } else if (auto found = state->slow.find(*key); found != state->slow.end()) {
          slow = found->second;
        }
      }
    }
    if (slow) {
      std::this_thread::sleep_for(*slow);
      return true;
    }
    if (quiet) {
      if (answer && face) face->send_push(*answer, protocol::Reliability::Reliable);
      return true;
    }
    if (!key || put == nullptr) {
      say(fmt::format("error push on {} not understood", push.wire_expr));
      return true;
    }
    say(fmt::format("sample {} {} {}", *key, payload_text(put->payload), thread_name()));
    return true;
  }

  bool send_request(msg::Request& request) override {
    std::shared_ptr<net::primitives::Primitives> face;
    std::vector<std::string> answering;
    std::optional<std::string> asked;
    {
      auto state = state_.lock();
      face = state->face;
      asked = resolve(*state, request.wire_expr);
      if (asked) {
        const auto asked_ke = keyexpr::try_from(*asked);
        for (const std::string& key : state->queryables) {
          if (asked_ke && keyexpr::from_str_unchecked(key).intersects(*asked_ke)) answering.push_back(key);
        }
      }
    }
    if (!face) return true;
    for (const std::string& key : answering) {
      const bool wild = key.find('*') != std::string::npos;
      msg::Put put;
      put.payload = buffers::QBuf::copy_of(std::span<const std::uint8_t>());
      msg::Response response{.rid = request.id,
                             .wire_expr = full_key(wild ? *asked : key),
                             .payload = msg::Reply{.consolidation = msg::kDefaultConsolidation,
                                                   .ext_unknown = {},
                                                   .payload = std::move(put)},
                             .ext_qos = msg::QoSType::default_qos(),
                             .ext_tstamp = std::nullopt,
                             .ext_respid = std::nullopt};
      face->send_response(response);
    }
    msg::ResponseFinal final_msg{.rid = request.id, .ext_qos = msg::QoSType::default_qos(), .ext_tstamp = std::nullopt};
    face->send_response_final(final_msg);
    return true;
  }

  bool send_response(msg::Response& response) override {
    const std::optional<std::string> key = resolve(*state_.lock(), response.wire_expr);
    say(key ? "reply " + *key : fmt::format("error reply on unknown scope {}", response.wire_expr));
    return true;
  }

  bool send_response_final(msg::ResponseFinal&) override {
    say("final");
    return true;
  }

 private:
  // A quiet subscriber's answers: where they go, and how many puts it received.
  struct Answering {
    std::string reply_key;
    std::uint64_t received = 0;
  };

  struct State {
    std::shared_ptr<net::primitives::Primitives> face;
    std::vector<std::string> queryables;
    std::map<std::string, Answering> answering;
    std::map<std::string, std::chrono::microseconds> slow;  // a busy reader's time per put
    std::map<msg::ExprId, std::string> key_ids;       // declared toward this session
    std::map<msg::EntityId, std::string> tokens;      // watched tokens by their id here
  };

  // The put that answers `put` (received on a quiet subscriber's key), counted; nothing when
  // it is only counted.
  static std::optional<msg::Push> answer_to(const msg::Push& push, const msg::Put& put, Answering& answering) {
    ++answering.received;
    // Only the first byte tells: no copy of the payload for the puts that are only counted.
    std::uint8_t first = 0;
    for (const buffers::QSlice& slice : put.payload.slices()) {
      if (slice.empty()) continue;
      first = slice.data()[0];
      break;
    }
    if (first != 'E' && first != 'A') return std::nullopt;
    msg::Put reply;
    if (first == 'E') {
      reply.payload = put.payload;
    } else {
      std::uint8_t count[8];
      for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(answering.received >> (8 * i));
      reply.payload = buffers::QBuf::copy_of(std::span<const std::uint8_t>(count));
    }
    return msg::Push(full_key(answering.reply_key), push.ext_qos, std::nullopt, msg::NodeIdType{}, std::move(reply));
  }

  // The key a wire expression names; nothing for a scope never declared toward the session
  // (it declares none of its own, so every scope is routing's).
  static std::optional<std::string> resolve(const State& state, const msg::WireExpr& wire) {
    if (wire.scope() == msg::kRootExprId) return std::string(wire.suffix());
    const auto prefix = state.key_ids.find(wire.scope());
    if (prefix == state.key_ids.end()) return std::nullopt;
    return prefix->second + std::string(wire.suffix());
  }

  sync::Mutex<State> state_;
};

// The commands, run on the main thread.
class Script {
 public:
  Script(std::shared_ptr<ScriptedSession> session, std::shared_ptr<net::primitives::Primitives> face)
      : session_(std::move(session)), face_(std::move(face)) {}
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  // Floods still going stop after their current put.
  ~Script() {
    stop_floods_.store(true);
    for (std::thread& flood : floods_) flood.join();
  }

  // False for `close`.
  bool run(const std::string& line) {
    std::vector<std::string> args = test_support::words_of(line);
    if (args.empty()) return true;
    const std::string command = std::move(args.front());
    args.erase(args.begin());
    if (command == "close") {
      if (args.empty()) return false;
      say("error close takes no argument");
      return true;
    }
    const auto found = commands().find(command);
    if (found == commands().end()) {
      say(fmt::format("error unknown command: {}", command));
      return true;
    }
    const auto& [arity, handler] = found->second;
    if (args.size() != arity) {
      say(fmt::format("error {} takes {} argument{}", command, arity, arity == 1 ? "" : "s"));
      return true;
    }
    if (const QResult<keyexpr> key = keyexpr::try_from(args[0]); !key) {
      say(fmt::format("error {}", key.error()));
      return true;
    }
    (this->*handler)(args);
    return true;
  }

 private:
  using Handler = void (Script::*)(const std::vector<std::string>&);
  static const std::map<std::string, std::pair<std::size_t, Handler>>& commands() {
    static const std::map<std::string, std::pair<std::size_t, Handler>> table = {
        {"sub", {1, &Script::sub}},           {"unsub", {1, &Script::unsub}},
        {"pub", {2, &Script::pub}},           {"queryable", {1, &Script::queryable}},
        {"get", {1, &Script::get}},           {"token", {1, &Script::token}},
        {"untoken", {1, &Script::untoken}},   {"watch-tokens", {1, &Script::watch_tokens}},
        {"answer", {2, &Script::answer}},     {"flood", {4, &Script::flood}},
        {"slow", {2, &Script::slow}},
    };
    return table;
  }

  void sub(const std::vector<std::string>& args) {
    declare(msg::DeclareSubscriber{.id = remember(subscribers_, args[0]), .wire_expr = full_key(args[0])});
  }

  void unsub(const std::vector<std::string>& args) {
    if (const auto id = forget(subscribers_, args[0], "subscriber")) {
      declare(msg::UndeclareSubscriber{.id = *id, .ext_wire_expr = msg::WireExpr::empty()});
    }
  }

  void pub(const std::vector<std::string>& args) {
    const std::optional<std::uint64_t> n = parse_count(args[1]);
    if (!n) return say("error pub needs a decimal sequence number, not " + args[1]);
    if (args[0].find('*') != std::string::npos) return say("error cannot put on a wild key " + args[0]);
    msg::Push push = reliable_put(args[0], std::to_string(*n), protocol::CongestionControl::Block);
    face_->send_push(push, protocol::Reliability::Reliable);
  }

  void flood(const std::vector<std::string>& args) {
    const std::optional<std::uint64_t> count = parse_count(args[1]);
    const std::optional<std::uint64_t> size = parse_count(args[2]);
    if (!count || !size || *size > (1u << 20)) return say("error flood needs a count and a size of at most 1 MiB");
    if (args[0].find('*') != std::string::npos) return say("error cannot put on a wild key " + args[0]);
    if (args[3] != "drop" && args[3] != "block") return say("error flood's congestion control is drop or block");
    const auto cc = args[3] == "drop" ? protocol::CongestionControl::Drop : protocol::CongestionControl::Block;
    floods_.emplace_back([this, key = args[0], count = *count, size = *size, cc] {
      for (std::uint64_t i = 1; (count == 0 || i <= count) && !stop_floods_.load(); ++i) {
        std::string text = std::to_string(i);
        if (text.size() < size) text.resize(size, ' ');
        msg::Push push = reliable_put(key, text, cc);
        face_->send_push(push, protocol::Reliability::Reliable);
      }
      if (!stop_floods_.load()) say(fmt::format("flooded {} {}", key, count));
    });
  }

  void answer(const std::vector<std::string>& args) {
    const QResult<keyexpr> reply = keyexpr::try_from(args[1]);
    if (!reply) return say(fmt::format("error {}", reply.error()));
    if (args[0].find('*') != std::string::npos || args[1].find('*') != std::string::npos) {
      return say("error answer takes two keys without wildcards");
    }
    session_->add_answering(args[0], args[1]);
    sub({args[0]});
  }

  void slow(const std::vector<std::string>& args) {
    const std::optional<std::uint64_t> micros = parse_count(args[1]);
    if (!micros) return say("error slow needs a time in microseconds, not " + args[1]);
    if (args[0].find('*') != std::string::npos) return say("error slow takes a key without wildcards");
    session_->add_slow(args[0], std::chrono::microseconds(*micros));
    sub({args[0]});
  }

  void queryable(const std::vector<std::string>& args) {
    session_->add_queryable(args[0]);
    declare(msg::DeclareQueryable{.id = ++next_entity_, .wire_expr = full_key(args[0]), .ext_info = {}});
  }

  void get(const std::vector<std::string>& args) {
    msg::Request request;
    request.id = ++next_request_;
    request.wire_expr = full_key(args[0]);
    request.ext_qos = msg::QoSType::default_qos();
    request.ext_target = msg::QueryTarget::All;
    face_->send_request(request);
  }

  void token(const std::vector<std::string>& args) {
    declare(msg::DeclareToken{.id = remember(tokens_, args[0]), .wire_expr = full_key(args[0])});
  }

  void untoken(const std::vector<std::string>& args) {
    if (const auto id = forget(tokens_, args[0], "token")) {
      declare(msg::UndeclareToken{.id = *id, .ext_wire_expr = msg::WireExpr::empty()});
    }
  }

  void watch_tokens(const std::vector<std::string>& args) {
    msg::Interest interest{.id = ++next_interest_,
                           .mode = msg::InterestMode::CurrentFuture,
                           .options = msg::InterestOptions::tokens(),
                           .wire_expr = full_key(args[0]),
                           .ext_qos = msg::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = msg::NodeIdType{}};
    face_->send_interest(interest);
  }

  // A fresh entity id, kept under `key` in `entities`.
  msg::EntityId remember(std::multimap<std::string, msg::EntityId>& entities, const std::string& key) {
    const msg::EntityId id = ++next_entity_;
    entities.emplace(key, id);
    return id;
  }

  // The id of one entity kept under `key`, no longer kept; nothing (said) when there is none.
  static std::optional<msg::EntityId> forget(std::multimap<std::string, msg::EntityId>& entities,
                                             const std::string& key, std::string_view what) {
    const auto found = entities.find(key);
    if (found == entities.end()) {
      say(fmt::format("error no {} on {}", what, key));
      return std::nullopt;
    }
    const msg::EntityId id = found->second;
    entities.erase(found);
    return id;
  }

  void declare(msg::DeclareBody body) {
    msg::Declare d = declaration(std::move(body));
    face_->send_declare(d);
  }

  std::shared_ptr<ScriptedSession> session_;
  std::shared_ptr<net::primitives::Primitives> face_;
  std::multimap<std::string, msg::EntityId> subscribers_;
  std::multimap<std::string, msg::EntityId> tokens_;
  msg::EntityId next_entity_ = 0;
  msg::RequestId next_request_ = 0;
  msg::InterestId next_interest_ = 0;
  std::atomic<bool> stop_floods_{false};
  std::vector<std::thread> floods_;
};

int fail(const std::string& what) {
  std::cerr << "qurel_node: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!test_support::die_with_parent()) return 1;
  if (argc != 2) return fail("usage: qurel_node CONFIG.json5");

  std::string unread;
  const std::optional<std::string> text = test_support::read_file(argv[1], unread);
  if (!text) return fail(unread);
  QResult<config::Config> parsed = config::Config::from_json5(*text);
  if (!parsed) return fail(fmt::format("{}: {}", argv[1], parsed.error()));

  QResult<net::runtime::Runtime> built =
      runtime::block_in_place(runtime::QRuntime::Net, net::runtime::RuntimeBuilder(std::move(*parsed)).build());
  if (!built) return fail(fmt::format("{}", built.error()));
  const net::runtime::Runtime node = *built;
  auto session = std::make_shared<ScriptedSession>();
  std::shared_ptr<net::primitives::Primitives> face = node->new_primitives(session).second;
  session->set_face(face);

  int status = 0;
  if (QResult<void> started = runtime::block_in_place(runtime::QRuntime::Net, node.start()); !started) {
    status = fail(fmt::format("{}", started.error()));
  } else {
    std::string ready = "ready";
    for (const protocol::Locator& locator : node.get_locators()) ready += fmt::format(" {}", locator);
    say(ready);
    Script script(session, face);
    for (std::string line; std::getline(std::cin, line);) {
      if (!script.run(line)) break;
    }
  }
  session->set_face(nullptr);
  face.reset();
  runtime::block_in_place(runtime::QRuntime::Net, net::runtime::close_inner(node));
  return status;
}
