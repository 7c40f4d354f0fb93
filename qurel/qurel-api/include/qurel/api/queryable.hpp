// Queryables: an application's answers to the gets on keys that intersect a key expression.
//  - QueryableBuilder (Session::declare_queryable): the handler (a FIFO channel of 256 queries
//    by default, or a callback), `complete` (it holds every value under its key) and the
//    allowed origin; wait() declares it.
//  - Queryable: the handle. Dropping it undeclares the queryable (a failure is logged, never
//    thrown); std::move(q).undeclare() does so explicitly.
//  - Query: one get delivered to a queryable. Its key, parameters, payload and attachment are
//    read from it; reply() and reply_err() answer it. Every Query of one get shares one record:
//    when the last copy goes, the session tells the querier this queryable side is done (the
//    final response), so an answering callback simply lets its Query go.
//  - ReplyBuilder and ReplyErrBuilder: one value reply (on a key that must intersect the
//    query's unless its parameters hold "_anyke") and one error reply; wait() sends it. A reply
//    starts with the query's QoS byte.
// Where callbacks run: on the thread that brings the get, with no session lock held: for a get
// from another node, the thread of the "rx" pool that read it from its link; for a get issued in
// this process, the issuing thread, inside its wait(). Until the callback returns, that link is
// not read and that get's wait() does not return; a FIFO handler that is full holds the thread
// the same way until the application takes the query. The replies may be sent later, from any
// thread.
// Thread safety: handles and builders are values; a Query may be answered and dropped on any
// thread, also from inside the callback that received it.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/entity_handle.hpp>
#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace qurel {

// The shared record of one delivered get (defined in the library).
struct QueryInner;
class ReplyBuilder;
class ReplyErrBuilder;

class Query {
 public:
  Query(std::shared_ptr<QueryInner> inner, std::uint32_t eid, std::optional<QueryValue> value,
        std::optional<QBytes> attachment)
      : inner_(std::move(inner)), eid_(eid), value_(std::move(value)), attachment_(std::move(attachment)) {}

  const KeyExpr& key_expr() const;
  const protocol::Parameters& parameters() const;
  // The query's key and parameters.
  Selector selector() const;
  // The payload and its encoding, when the get carried one.
  const std::optional<QueryValue>& value() const { return value_; }
  const std::optional<QBytes>& attachment() const { return attachment_; }
  // The id of the queryable this query was delivered to.
  std::uint32_t eid() const { return eid_; }
  // The QoS byte of the get, which replies inherit.
  std::uint8_t qos() const;

  // A value reply on `key_expr` (a conversion error is returned when it is resolved).
  ReplyBuilder reply(QResult<KeyExpr> key_expr, QBytes payload) const;
  // An error reply.
  ReplyErrBuilder reply_err(QBytes payload) const;

  // Sends one reply made of `sample`, unless its key does not intersect the query's and the
  // parameters do not hold "_anyke". Errors: "Attempted to reply on `{}`, which does not
  // intersect with query `{}`, despite query only allowing replies on matching key
  // expressions" (nothing sent; the query stays open).
  static QResult<void> _reply_sample(const QueryInner& inner, std::uint32_t eid, Sample sample);

  const std::shared_ptr<QueryInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<QueryInner> inner_;
  std::uint32_t eid_ = 0;
  std::optional<QueryValue> value_;
  std::optional<QBytes> attachment_;
};

class ReplyBuilder {
 public:
  ReplyBuilder(Query query, QResult<KeyExpr> key_expr, QBytes payload)
      : query_(std::move(query)), key_expr_(std::move(key_expr)), payload_(std::move(payload)), qos_(query_.qos()) {}

  ReplyBuilder encoding(Encoding encoding) && {
    encoding_ = std::move(encoding);
    return std::move(*this);
  }
  ReplyBuilder timestamp(std::optional<protocol::Timestamp> timestamp) && {
    timestamp_ = std::move(timestamp);
    return std::move(*this);
  }
  ReplyBuilder source_info(std::optional<SourceInfo> source_info) && {
    source_info_ = std::move(source_info);
    return std::move(*this);
  }
  ReplyBuilder attachment(std::optional<QBytes> attachment) && {
    attachment_ = std::move(attachment);
    return std::move(*this);
  }
  ReplyBuilder congestion_control(CongestionControl cc) && {
    qos_ = QoSBuilder(qos_).congestion_control(cc).byte();
    return std::move(*this);
  }
  ReplyBuilder priority(Priority priority) && {
    qos_ = QoSBuilder(qos_).priority(priority).byte();
    return std::move(*this);
  }
  ReplyBuilder express(bool express) && {
    qos_ = QoSBuilder(qos_).express(express).byte();
    return std::move(*this);
  }

  // Sends the reply. Errors: the key's conversion error; the key check of
  // Query::_reply_sample. Nothing is sent on error.
  QResult<void> wait() &&;

 private:
  Query query_;
  QResult<KeyExpr> key_expr_;
  QBytes payload_;
  Encoding encoding_{};
  std::optional<protocol::Timestamp> timestamp_;
  std::optional<SourceInfo> source_info_;
  std::optional<QBytes> attachment_;
  std::uint8_t qos_;
};

class ReplyErrBuilder {
 public:
  ReplyErrBuilder(Query query, QBytes payload) : query_(std::move(query)), payload_(std::move(payload)) {}

  ReplyErrBuilder encoding(Encoding encoding) && {
    encoding_ = std::move(encoding);
    return std::move(*this);
  }
  // Sends the error reply on the query's key, with the query's QoS byte. Never fails.
  QResult<void> wait() &&;

 private:
  Query query_;
  QBytes payload_;
  Encoding encoding_{};
};

class Queryable : public EntityHandle {
 public:
  Queryable(WeakSession session, std::uint32_t id, KeyExpr key_expr, std::optional<FifoChannelHandler<Query>> handler,
            SyncGroup callback_sync_group);
  Queryable(Queryable&& other) noexcept = default;
  Queryable& operator=(Queryable&& other) noexcept = default;
  ~Queryable() { drop(); }

  // The channel of a FIFO queryable; none for a callback queryable.
  const std::optional<FifoChannelHandler<Query>>& handler() const { return handler_; }

  // Undeclares now. Errors: EntityNotFound ("Unable to find queryable"); a closed session is
  // not an error.
  QResult<void> undeclare() && { return undeclare_now(); }
  // The same, then (on success) waits until no copy of the callback is left anywhere.
  QResult<void> undeclare_wait_callbacks() && { return undeclare_and_wait(); }

 private:
  std::optional<FifoChannelHandler<Query>> handler_;
};

class QueryableBuilder : public WithHandler<QueryableBuilder, Query> {
 public:
  QueryableBuilder(Session session, QResult<KeyExpr> key_expr)
      : session_(std::move(session)), key_expr_(std::move(key_expr)) {}

  // Whether it holds every value under its key (gets with target AllComplete reach only these).
  QueryableBuilder complete(bool complete) && {
    complete_ = complete;
    return std::move(*this);
  }
  // Gets from whom it accepts: this session's own (SessionLocal; routing then never hears of
  // it), others' (Remote), or both.
  QueryableBuilder allowed_origin(Locality origin) && {
    origin_ = origin;
    return std::move(*this);
  }
  // Declares the queryable. Errors: the key's conversion error; SessionClosedError.
  QResult<Queryable> wait() &&;

 private:
  Session session_;
  QResult<KeyExpr> key_expr_;
  bool complete_ = false;
  Locality origin_ = Locality::Any;
};

}  // namespace qurel
