// qurel_session_node: one session of the stack in a process of its own, driven line by line,
// for the session suite between processes.
//
//   qurel_session_node CONFIG.json5
//
// Opens a Session from the configuration (started by its role), prints "ready" followed by
// the node's locators, one space before each, then reads one command per line on stdin:
//   sub <key>  unsub <key>          declare / undeclare a subscriber (a callback)
//   put <key> <n>                   a put whose payload is <n> in decimal, congestion control Block
//   del <key>                       a delete, congestion control Block
//   pub <key>                       declare a publisher (congestion control Block)
//   match <key>                     a matching listener on the publisher of <key>
//   get <selector> [all] [none|latest] [timeout_ms]
//                                   a get (target All with "all"; the consolidation given, else
//                                   the default; the timeout given, else the session's)
//   qable <key> <reply>...          a queryable answering each query with one reply per
//                                   <reply>: <reply-key>[@<ntp64>][=<payload>], the timestamp
//                                   (an NTP64 time, this session's clock id) only when given
//   qable <key> hold                a queryable that keeps every query unanswered until exit
//   token <key>  untoken <key>      declare / undeclare a liveliness token
//   lsub <key> [history]            a liveliness subscriber (a callback)
//   lget <key>                      a liveliness get
//   exit                            undeclares everything, closes the session, exits 0 (as does
//                                   the end of input)
// Events on stdout, one line each, written whole and flushed under one lock:
//   sample put|delete <key> <payload> <thread>   a sample at a subscriber or liveliness
//                                   subscriber; <thread>: the thread that ran the callback
//   reply <key> <payload>           a value reply to a get or a liveliness get
//   reply-err <payload>             an error reply
//   end                             the end of one get's replies
//   matching true|false             a matching listener's status
//   error <text>                    a command refused; the node runs on
// A payload is printed as its bytes, "" when it is empty.
// Exit status: 0 after exit; 1 when the configuration cannot be read or the session cannot be
// opened (the reason as an "error" line). The program dies with its parent.
#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/test_support/child_side.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace qurel;

// Lines come from the runtime's threads and from the command loop.
using test_support::say;
using test_support::thread_name;

std::string payload_text(const QBytes& bytes) {
  const auto contiguous = bytes.to_bytes();
  const auto span = contiguous.bytes();
  if (span.empty()) return "\"\"";
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void say_reply(const Reply& reply) {
  if (const Sample* sample = reply.ok()) {
    say(fmt::format("reply {} {}", sample->key_expr.as_str(), payload_text(sample->payload)));
  } else {
    say(fmt::format("reply-err {}", payload_text(reply.err()->payload)));
  }
}

// Says "end" when the last copy of the get's callback goes: the end of its replies.
struct EndOfReplies {
  EndOfReplies() = default;
  EndOfReplies(const EndOfReplies&) = delete;
  EndOfReplies& operator=(const EndOfReplies&) = delete;
  ~EndOfReplies() { say("end"); }
};

// One reply a queryable gives.
struct ReplySpec {
  std::string key;
  std::optional<std::uint64_t> time;
  std::string payload;
};

// "<key>[@<ntp64>][=<payload>]"; nothing when the time is not a number.
std::optional<ReplySpec> parse_reply(std::string_view text) {
  ReplySpec spec;
  if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
    spec.payload = std::string(text.substr(eq + 1));
    text = text.substr(0, eq);
  }
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos && at > 0 && text[at - 1] != '/') {
    spec.time = parse_number(text.substr(at + 1));
    if (!spec.time) return std::nullopt;
    text = text.substr(0, at);
  }
  spec.key = std::string(text);
  return spec;
}

// The commands, run on the main thread; callbacks print from the runtime's threads.
class Node {
 public:
  explicit Node(Session session) : session_(std::move(session)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { shut_down(); }

  // False for `exit`.
  bool run(const std::string& line) {
    std::vector<std::string> args = test_support::words_of(line);
    if (args.empty()) return true;
    const std::string command = std::move(args.front());
    args.erase(args.begin());
    if (command == "exit") {
      if (args.empty()) return false;
      say("error exit takes no argument");
      return true;
    }
    const auto found = commands().find(command);
    if (found == commands().end()) {
      say(fmt::format("error unknown command: {}", command));
      return true;
    }
    const Command& spec = found->second;
    if (args.size() < spec.min_args || args.size() > spec.max_args) {
      say(fmt::format("error {} takes {}", command, spec.usage));
      return true;
    }
    (this->*spec.handler)(args);
    return true;
  }

  // Undeclares everything, closes the session and waits for the readers of channels.
  void shut_down() {
    if (std::exchange(shut_down_, true)) return;
    // The holding queryables first, waiting for their callbacks, so that no query is held after.
    for (Queryable& queryable : queryables_) (void)done(std::move(queryable).undeclare_wait_callbacks(), "exit");
    queryables_.clear();
    {
      const std::lock_guard lock(held_mutex_);
      held_.clear();
    }
    matching_.clear();
    publishers_.clear();
    subscribers_.clear();
    liveliness_subscribers_.clear();
    tokens_.clear();
    // Steps of the exit go to the log, to tell where a slow exit spent its time.
    std::cerr << "qurel_session_node: entities undeclared, closing the session" << std::endl;
    (void)done(session_.close().wait(), "close");
    std::cerr << "qurel_session_node: session closed" << std::endl;
    // The channels close with their senders, which the undeclarations and the close dropped.
    for (std::thread& reader : readers_) reader.join();
    readers_.clear();
    std::cerr << "qurel_session_node: readers joined" << std::endl;
  }

 private:
  using Handler = void (Node::*)(const std::vector<std::string>&);
  struct Command {
    std::size_t min_args;
    std::size_t max_args;
    std::string_view usage;
    Handler handler;
  };

  static const std::map<std::string, Command, std::less<>>& commands() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"sub", {1, 1, "<key>", &Node::sub}},
        {"unsub", {1, 1, "<key>", &Node::unsub}},
        {"put", {2, 2, "<key> <n>", &Node::put}},
        {"del", {1, 1, "<key>", &Node::del}},
        {"pub", {1, 1, "<key>", &Node::pub}},
        {"match", {1, 1, "<key>", &Node::match}},
        {"get", {1, 4, "<selector> [all] [none|latest] [timeout_ms]", &Node::get}},
        {"qable", {2, 64, "<key> hold, or <key> <reply-key>[@<ntp64>][=<payload>]...", &Node::qable}},
        {"token", {1, 1, "<key>", &Node::token}},
        {"untoken", {1, 1, "<key>", &Node::untoken}},
        {"lsub", {1, 2, "<key> [history]", &Node::lsub}},
        {"lget", {1, 1, "<key>", &Node::lget}},
    };
    return table;
  }

  // The key of `text`, or nothing with an error line.
  static std::optional<KeyExpr> key_of(const std::string& text) {
    QResult<KeyExpr> key = KeyExpr::try_from(text);
    if (!key) {
      say(fmt::format("error {}", key.error().message()));
      return std::nullopt;
    }
    return std::move(*key);
  }

  // Says the error of `result`, if any; true when it succeeded.
  template <class T>
  static bool done(const QResult<T>& result, std::string_view what) {
    if (result) return true;
    say(fmt::format("error {}: {}", what, result.error().message()));
    return false;
  }

  static Callback<Sample> sample_printer() {
    return Callback<Sample>::from([](Sample sample) {
      say(fmt::format("sample {} {} {} {}", sample.kind == SampleKind::Put ? "put" : "delete",
                      sample.key_expr.as_str(), payload_text(sample.payload), thread_name()));
    });
  }

  void sub(const std::vector<std::string>& args) {
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    QResult<Subscriber> subscriber = session_.declare_subscriber(*key).callback(sample_printer()).wait();
    if (done(subscriber, "sub")) subscribers_.emplace(args[0], std::move(*subscriber));
  }

  void unsub(const std::vector<std::string>& args) {
    const auto found = subscribers_.find(args[0]);
    if (found == subscribers_.end()) return say("error no subscriber on " + args[0]);
    Subscriber subscriber = std::move(found->second);
    subscribers_.erase(found);
    (void)done(std::move(subscriber).undeclare(), "unsub");
  }

  void put(const std::vector<std::string>& args) {
    const std::optional<std::uint64_t> n = parse_number(args[1]);
    if (!n) return say("error put needs a decimal sequence number, not " + args[1]);
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    (void)done(session_.put(*key, QBytes(std::to_string(*n))).congestion_control(CongestionControl::Block).wait(),
               "put");
  }

  void del(const std::vector<std::string>& args) {
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    (void)done(session_.delete_(*key).congestion_control(CongestionControl::Block).wait(), "del");
  }

  void pub(const std::vector<std::string>& args) {
    if (publishers_.contains(args[0])) return say("error a publisher on " + args[0] + " exists");
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    QResult<Publisher> publisher =
        session_.declare_publisher(*key).with_congestion_control(CongestionControl::Block).wait();
    if (done(publisher, "pub")) publishers_.emplace(args[0], std::move(*publisher));
  }

  void match(const std::vector<std::string>& args) {
    const auto publisher = publishers_.find(args[0]);
    if (publisher == publishers_.end()) return say("error no publisher on " + args[0]);
    QResult<MatchingListener> listener = publisher->second.matching_listener().wait();
    if (!done(listener, "match")) return;
    readers_.emplace_back([statuses = listener->handler()] {
      for (QResult<MatchingStatus> status = statuses.recv(); status; status = statuses.recv()) {
        say(fmt::format("matching {}", status->matching));
      }
    });
    matching_.push_back(std::move(*listener));
  }

  void get(const std::vector<std::string>& args) {
    bool all = false;
    std::optional<QueryConsolidation> consolidation;
    std::optional<std::chrono::milliseconds> timeout;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& option = args[i];
      if (option == "all" && !all && !consolidation && !timeout) {
        all = true;
      } else if ((option == "none" || option == "latest") && !consolidation && !timeout) {
        consolidation = QueryConsolidation{option == "none" ? ConsolidationMode::None : ConsolidationMode::Latest};
      } else if (const std::optional<std::uint64_t> ms = parse_number(option); ms && !timeout) {
        timeout = std::chrono::milliseconds(*ms);
      } else {
        return say("error get takes <selector> [all] [none|latest] [timeout_ms], not " + option);
      }
    }
    auto builder = session_.get(args[0]);
    if (all) builder = std::move(builder).target(QueryTarget::All);
    if (consolidation) builder = std::move(builder).consolidation(*consolidation);
    if (timeout) builder = std::move(builder).timeout(*timeout);
    auto end = std::make_shared<EndOfReplies>();
    QResult<void> issued = std::move(builder)
                               .callback([end = std::move(end)](Reply reply) { say_reply(reply); })
                               .wait();
    (void)done(issued, "get");
  }

  void qable(const std::vector<std::string>& args) {
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    if (args.size() == 2 && args[1] == "hold") {
      return declare_queryable(*key, Callback<Query>::from([this](Query query) {
        const std::lock_guard lock(held_mutex_);
        held_.push_back(std::move(query));
      }));
    }
    std::vector<ReplySpec> replies;
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::optional<ReplySpec> reply = parse_reply(args[i]);
      if (!reply) return say("error a reply is <key>[@<ntp64>][=<payload>], not " + args[i]);
      if (!key_of(reply->key)) return;
      replies.push_back(std::move(*reply));
    }
    // Answered inline, on the thread that delivered the query; its last copy going ends it.
    declare_queryable(*key, Callback<Query>::from([replies = std::move(replies), qid = session_.qid()](Query query) {
      for (const ReplySpec& reply : replies) {
        std::optional<protocol::Timestamp> stamp;
        if (reply.time) stamp = protocol::Timestamp{protocol::NTP64(*reply.time), qid};
        QResult<void> sent =
            query.reply(KeyExpr::try_from(reply.key), QBytes(std::string_view(reply.payload))).timestamp(stamp).wait();
        if (!sent) say(fmt::format("error reply: {}", sent.error().message()));
      }
    }));
  }

  void declare_queryable(const KeyExpr& key, Callback<Query> answer) {
    QResult<Queryable> queryable = session_.declare_queryable(key).callback(std::move(answer)).wait();
    if (done(queryable, "qable")) queryables_.push_back(std::move(*queryable));
  }

  void token(const std::vector<std::string>& args) {
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    QResult<LivelinessToken> token = session_.liveliness().declare_token(*key).wait();
    if (done(token, "token")) tokens_.emplace(args[0], std::move(*token));
  }

  void untoken(const std::vector<std::string>& args) {
    const auto found = tokens_.find(args[0]);
    if (found == tokens_.end()) return say("error no token on " + args[0]);
    LivelinessToken token = std::move(found->second);
    tokens_.erase(found);
    (void)done(std::move(token).undeclare(), "untoken");
  }

  void lsub(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] != "history") return say("error lsub takes <key> [history], not " + args[1]);
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    QResult<Subscriber> subscriber = session_.liveliness()
                                         .declare_subscriber(*key)
                                         .history(args.size() == 2)
                                         .callback(sample_printer())
                                         .wait();
    if (done(subscriber, "lsub")) liveliness_subscribers_.push_back(std::move(*subscriber));
  }

  void lget(const std::vector<std::string>& args) {
    const std::optional<KeyExpr> key = key_of(args[0]);
    if (!key) return;
    QResult<FifoChannelHandler<Reply>> replies = session_.liveliness().get(*key).wait();
    if (!done(replies, "lget")) return;
    readers_.emplace_back([replies = std::move(*replies)] {
      for (QResult<Reply> reply = replies.recv(); reply; reply = replies.recv()) say_reply(*reply);
      say("end");
    });
  }

  Session session_;
  std::multimap<std::string, Subscriber> subscribers_;
  std::map<std::string, Publisher> publishers_;
  std::vector<MatchingListener> matching_;
  std::vector<Queryable> queryables_;
  std::multimap<std::string, LivelinessToken> tokens_;
  std::vector<Subscriber> liveliness_subscribers_;
  std::mutex held_mutex_;
  std::vector<Query> held_;
  // The threads that read channels (matching statuses, liveliness replies).
  std::vector<std::thread> readers_;
  bool shut_down_ = false;
};

int fail(const std::string& what) {
  say("error " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!test_support::die_with_parent()) return 1;
  if (argc != 2) return fail("usage: qurel_session_node CONFIG.json5");

  std::string unread;
  const std::optional<std::string> text = test_support::read_file(argv[1], unread);
  if (!text) return fail(unread);
  QResult<config::Config> parsed = config::Config::from_json5(*text);
  if (!parsed) return fail(fmt::format("{}: {}", argv[1], parsed.error().message()));

  auto locators = std::make_shared<std::vector<protocol::Locator>>();
  QResult<Session> opened =
      open(std::move(*parsed), [locators](const net::runtime::Runtime& runtime) -> asio::awaitable<QResult<void>> {
        QResult<void> started = co_await runtime.start();
        *locators = runtime.get_locators();
        co_return started;
      });
  if (!opened) return fail(fmt::format("cannot open the session: {}", opened.error().message()));

  std::string ready = "ready";
  for (const protocol::Locator& locator : *locators) ready += fmt::format(" {}", locator);
  Node node(std::move(*opened));
  say(ready);
  for (std::string line; std::getline(std::cin, line);) {
    if (!node.run(line)) break;
  }
  node.shut_down();
  return 0;
}
