// Gets: an application asks the session for the values under a selector and reads the replies
// until the stream ends.
//  - Reply: one answer, a Sample or a ReplyError, with the id of the answering entity (none on
//    the session's own "Timeout" reply).
//  - QueryConsolidation: how replies for one key are merged (Auto resolves to None when the
//    parameters hold "_time", else to Latest; the others stay as given).
//  - SessionGetBuilder (Session::get): target, consolidation, QoS, destination, timeout,
//    payload, attachment, source information, cancellation token and the handler (a FIFO
//    channel of 256 replies by default, or a callback); wait() issues the get. With the FIFO,
//    the end of replies is the channel closing; with a callback, its last copy going.
// Where replies are delivered: on the thread that brings them, never under a session lock: for
// replies from another node, the thread of the "rx" pool that read them from its link; for the
// replies of a queryable of this process, the thread that sends them; the session's "Timeout"
// reply (with the replies a Latest get held), on a task of the "net" pool. Two replies of one
// get may arrive at once. Until the callback returns, that link is not read (or that reply's
// sender waits); a FIFO handler that is full holds the thread the same way until the
// application reads from it.
// Thread safety: value types and builders; a get may be issued from any thread.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/cancellation.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/selector.hpp>
#include <qurel/api/session.hpp>
#include <qurel/message/query_target.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/protocol/entity_global_id.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qurel {

using message::ConsolidationMode;
using message::QueryTarget;

struct QueryConsolidation {
  ConsolidationMode mode = ConsolidationMode::Auto;
  friend bool operator==(const QueryConsolidation&, const QueryConsolidation&) = default;
};

struct ReplyError {
  QBytes payload;
  Encoding encoding;
};

struct Reply {
  std::variant<Sample, ReplyError> result;
  std::optional<protocol::EntityGlobalIdProto> replier_id;

  bool is_ok() const { return std::holds_alternative<Sample>(result); }
  // Null when the reply is of the other kind.
  const Sample* ok() const { return std::get_if<Sample>(&result); }
  const ReplyError* err() const { return std::get_if<ReplyError>(&result); }
};

// A query's payload and its encoding.
struct QueryValue {
  QBytes payload;
  Encoding encoding;
};

// What Session::query issues.
struct QueryArgs {
  KeyExpr key_expr;
  protocol::Parameters parameters;
  QueryTarget target = QueryTarget::BestMatching;
  ConsolidationMode consolidation = ConsolidationMode::Auto;
  // Priority Data, congestion control Block, not express.
  std::uint8_t qos = 0x0D;
  Locality destination = Locality::Any;
  std::chrono::milliseconds timeout{10000};
  std::optional<QueryValue> value;
  std::optional<QBytes> attachment;
  std::optional<SourceInfo> source_info;
  Callback<Reply> callback;
  std::optional<CancellationToken> cancellation_token;
  // Released with the callback's last copy.
  std::optional<SyncGroupNotifier> notifier;
};

namespace detail {
// The FIFO's two ends for replies (one body, in the library).
std::pair<Callback<Reply>, FifoChannelHandler<Reply>> reply_fifo(FifoChannel channel);
}  // namespace detail

// Handler: FifoChannel (wait() gives the channel to read) or Callback<Reply> (wait() gives
// nothing).
template <class Handler>
class SessionGetBuilder {
 public:
  SessionGetBuilder(Session session, QResult<Selector> selector, std::chrono::milliseconds timeout, Handler handler)
      : session_(std::move(session)), selector_(std::move(selector)), timeout_(timeout), handler_(std::move(handler)) {}

  SessionGetBuilder target(QueryTarget target) && {
    target_ = target;
    return std::move(*this);
  }
  SessionGetBuilder consolidation(QueryConsolidation consolidation) && {
    consolidation_ = consolidation;
    return std::move(*this);
  }
  SessionGetBuilder congestion_control(CongestionControl cc) && {
    qos_ = QoSBuilder(qos_).congestion_control(cc).byte();
    return std::move(*this);
  }
  SessionGetBuilder priority(Priority priority) && {
    qos_ = QoSBuilder(qos_).priority(priority).byte();
    return std::move(*this);
  }
  SessionGetBuilder express(bool express) && {
    qos_ = QoSBuilder(qos_).express(express).byte();
    return std::move(*this);
  }
  SessionGetBuilder allowed_destination(Locality destination) && {
    destination_ = destination;
    return std::move(*this);
  }
  SessionGetBuilder timeout(std::chrono::milliseconds timeout) && {
    timeout_ = timeout;
    return std::move(*this);
  }
  // Keeps the encoding of a value set before (the default encoding otherwise).
  SessionGetBuilder payload(QBytes payload) && {
    if (value_) {
      value_->payload = std::move(payload);
    } else {
      value_ = QueryValue{std::move(payload), Encoding()};
    }
    return std::move(*this);
  }
  SessionGetBuilder value(QBytes payload, Encoding encoding) && {
    value_ = QueryValue{std::move(payload), std::move(encoding)};
    return std::move(*this);
  }
  SessionGetBuilder attachment(std::optional<QBytes> attachment) && {
    attachment_ = std::move(attachment);
    return std::move(*this);
  }
  SessionGetBuilder source_info(std::optional<SourceInfo> source_info) && {
    source_info_ = std::move(source_info);
    return std::move(*this);
  }
  SessionGetBuilder cancellation_token(CancellationToken token) && {
    cancellation_token_ = std::move(token);
    return std::move(*this);
  }
  // The same get with a FIFO channel of `channel.capacity` replies.
  SessionGetBuilder<FifoChannel> with(FifoChannel channel) && { return std::move(*this).rehandle(channel); }
  // The same get delivering to `f` (a Callback<Reply>, or a function object taking a Reply).
  template <class F>
  requires std::same_as<std::remove_cvref_t<F>, Callback<Reply>> || std::invocable<F&, Reply>
      SessionGetBuilder<Callback<Reply>> callback(F&& f) && {
    if constexpr (std::same_as<std::remove_cvref_t<F>, Callback<Reply>>) {
      return std::move(*this).rehandle(Callback<Reply>(std::forward<F>(f)));
    } else {
      return std::move(*this).rehandle(Callback<Reply>::from(std::forward<F>(f)));
    }
  }

  // Issues the get: with a FIFO, the channel to read the replies from; with a callback,
  // nothing. A local get answered on this thread under Latest gets its held replies delivered
  // on this thread when its last final arrives here: beyond the FIFO's capacity this thread
  // then blocks on its own channel, so read from another thread or use a larger channel.
  // Errors: the selector's conversion error; SessionClosedError; QueryCancelled ("Query was
  // cancelled": the token is cancelled). Nothing is sent on error.
  auto wait() && {
    if constexpr (std::same_as<Handler, FifoChannel>) {
      auto [callback, handler] = detail::reply_fifo(handler_);
      QResult<void> done = std::move(*this).issue(std::move(callback));
      using Out = QResult<FifoChannelHandler<Reply>>;
      if (!done) return Out(std::unexpected(std::move(done.error())));
      return Out(std::move(handler));
    } else {
      return std::move(*this).issue(std::move(handler_));
    }
  }

 private:
  template <class H>
  friend class SessionGetBuilder;

  template <class H>
  SessionGetBuilder<H> rehandle(H handler) && {
    SessionGetBuilder<H> out(std::move(session_), std::move(selector_), timeout_, std::move(handler));
    out.target_ = target_;
    out.consolidation_ = consolidation_;
    out.qos_ = qos_;
    out.destination_ = destination_;
    out.value_ = std::move(value_);
    out.attachment_ = std::move(attachment_);
    out.source_info_ = std::move(source_info_);
    out.cancellation_token_ = std::move(cancellation_token_);
    return out;
  }

  QResult<void> issue(Callback<Reply> callback) && {
    if (!selector_) return std::unexpected(std::move(selector_.error()));
    return session_.query(QueryArgs{.key_expr = selector_->key_expr(),
                                    .parameters = selector_->parameters(),
                                    .target = target_,
                                    .consolidation = consolidation_.mode,
                                    .qos = qos_,
                                    .destination = destination_,
                                    .timeout = timeout_,
                                    .value = std::move(value_),
                                    .attachment = std::move(attachment_),
                                    .source_info = std::move(source_info_),
                                    .callback = std::move(callback),
                                    .cancellation_token = std::move(cancellation_token_),
                                    .notifier = std::nullopt});
  }

  Session session_;
  QResult<Selector> selector_;
  QueryTarget target_ = QueryTarget::BestMatching;
  QueryConsolidation consolidation_{};
  std::uint8_t qos_ = 0x0D;
  Locality destination_ = Locality::Any;
  std::chrono::milliseconds timeout_;
  std::optional<QueryValue> value_;
  std::optional<QBytes> attachment_;
  std::optional<SourceInfo> source_info_;
  std::optional<CancellationToken> cancellation_token_;
  Handler handler_;
};

}  // namespace qurel

// "QueryConsolidation { mode: Latest }".
template <>
struct fmt::formatter<qurel::QueryConsolidation> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::QueryConsolidation& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "QueryConsolidation {{ mode: {} }}", c.mode);
  }
};
