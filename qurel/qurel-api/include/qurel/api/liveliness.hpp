// Liveliness: which participants of the fabric are alive (Session::liveliness()).
//  - LivelinessToken (declare_token): announces this participant on a key while it lives.
//    Dropping it withdraws the token (a failure is logged, never thrown); undeclare() does so
//    explicitly, once.
//  - Liveliness subscribers (declare_subscriber): a callback told of every token that comes
//    (Put) or goes (Delete) on keys intersecting its own; with history, first of the tokens the
//    session already knows (replayed from a task, so a token may also come live, twice in all).
//  - Liveliness gets (get): the tokens alive now, one Put reply each, then the end of the
//    stream; a get whose answer does not end in time gets one "Timeout" error reply first.
// Where callbacks run, with no session lock held: a liveliness subscriber's, on the thread that
// brings the token's coming or going (the thread of the "rx" pool that read it from its link,
// for a token of another node; the declaring or undeclaring thread, for a token of this
// process), and its history on a task of the "net" pool; a get's replies and its end, on the
// issuing thread for the tokens this node's routing already knows, on an "rx" thread for the
// answers from upstream, and its "Timeout" reply on "net". Until the callback returns, that
// link is not read (or that declaration or get does not return); a FIFO handler that is full
// holds the thread the same way until the application reads from it.
// Thread safety: handles and builders are values; every operation may be called from any thread.
#pragma once

#include <qurel/api/cancellation.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/result/result.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

namespace qurel {

class LivelinessToken {
 public:
  LivelinessToken(WeakSession session, std::uint32_t id) : session_(std::move(session)), id_(id) {}
  LivelinessToken(LivelinessToken&& other) noexcept
      : session_(std::exchange(other.session_, std::nullopt)), id_(other.id_) {}
  LivelinessToken& operator=(LivelinessToken&& other) noexcept;
  LivelinessToken(const LivelinessToken&) = delete;
  LivelinessToken& operator=(const LivelinessToken&) = delete;
  ~LivelinessToken();

  std::uint32_t id() const { return id_; }

  // Withdraws the token now; its drop then sends nothing. A closed session: success, nothing
  // sent.
  QResult<void> undeclare() &&;

 private:
  std::optional<WeakSession> session_;  // none once undeclared or moved from
  std::uint32_t id_ = 0;
};

class LivelinessTokenBuilder {
 public:
  LivelinessTokenBuilder(Session session, QResult<KeyExpr> key_expr)
      : session_(std::move(session)), key_expr_(std::move(key_expr)) {}
  // Declares the token. Errors: the key's conversion error; SessionClosedError.
  QResult<LivelinessToken> wait() &&;

 private:
  Session session_;
  QResult<KeyExpr> key_expr_;
};

class LivelinessSubscriberBuilder {
 public:
  LivelinessSubscriberBuilder(Session session, QResult<KeyExpr> key_expr)
      : session_(std::move(session)), key_expr_(std::move(key_expr)) {}

  // Whether the tokens known before the declaration are reported too.
  LivelinessSubscriberBuilder history(bool history) && {
    history_ = history;
    return std::move(*this);
  }
  template <class F>
    requires std::same_as<std::remove_cvref_t<F>, Callback<Sample>> || std::invocable<F&, Sample>
  LivelinessSubscriberBuilder callback(F&& f) && {
    if constexpr (std::same_as<std::remove_cvref_t<F>, Callback<Sample>>) {
      callback_ = std::forward<F>(f);
    } else {
      callback_ = Callback<Sample>::from(std::forward<F>(f));
    }
    return std::move(*this);
  }

  // Declares the subscriber (a Subscriber of kind LivelinessSubscriber, with no channel).
  // Errors: the key's conversion error; "a liveliness subscriber needs a callback";
  // SessionClosedError.
  QResult<Subscriber> wait() &&;

 private:
  Session session_;
  QResult<KeyExpr> key_expr_;
  bool history_ = false;
  std::optional<Callback<Sample>> callback_;
};

class LivelinessGetBuilder {
 public:
  LivelinessGetBuilder(Session session, QResult<KeyExpr> key_expr, std::chrono::milliseconds timeout)
      : session_(std::move(session)), key_expr_(std::move(key_expr)), timeout_(timeout) {}

  LivelinessGetBuilder timeout(std::chrono::milliseconds timeout) && {
    timeout_ = timeout;
    return std::move(*this);
  }
  LivelinessGetBuilder with(FifoChannel channel) && {
    channel_ = channel;
    return std::move(*this);
  }
  LivelinessGetBuilder cancellation_token(CancellationToken token) && {
    cancellation_token_ = std::move(token);
    return std::move(*this);
  }

  // Issues the get: the channel to read the replies from. Errors: the key's conversion error;
  // SessionClosedError; QueryCancelled ("Query was cancelled"). Nothing is sent on error.
  QResult<FifoChannelHandler<Reply>> wait() &&;

 private:
  Session session_;
  QResult<KeyExpr> key_expr_;
  std::chrono::milliseconds timeout_;
  FifoChannel channel_{};
  std::optional<CancellationToken> cancellation_token_;
};

// The liveliness operations of one session.
class Liveliness {
 public:
  explicit Liveliness(Session session) : session_(std::move(session)) {}

  LivelinessTokenBuilder declare_token(QResult<KeyExpr> key_expr) const {
    return LivelinessTokenBuilder(session_, std::move(key_expr));
  }
  LivelinessSubscriberBuilder declare_subscriber(QResult<KeyExpr> key_expr) const {
    return LivelinessSubscriberBuilder(session_, std::move(key_expr));
  }
  // Times out after the session's default query timeout unless set.
  LivelinessGetBuilder get(QResult<KeyExpr> key_expr) const {
    return LivelinessGetBuilder(session_, std::move(key_expr), session_.queries_default_timeout());
  }

 private:
  Session session_;
};

}  // namespace qurel
