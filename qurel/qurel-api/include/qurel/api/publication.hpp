// Publications: one put or one delete on a key expression (Session::put, Session::delete_).
//  - QoSBuilder: the one-byte QoS of a publication or query (bits 0-2 priority, 0x08 Block,
//    0x10 express, 0x20 BlockFirst; neither Block bit means Drop).
//  - PublisherBuilder: the key and the QoS a publication straight from the session sends with.
//  - PublicationBuilder<P, K>: one publication: target P, kind K (put with payload and
//    encoding, or delete), with timestamp, attachment and source information; wait() sends it.
//    The work is done inside wait(): routing first (unless the destination is SessionLocal),
//    then the session's own matching subscribers (unless it is Remote), on the calling thread.
// Thread safety: builders are values used once; any thread may publish.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/protocol/congestion_control.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace qurel {

using net::Locality;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;

class Publisher;

class QoSBuilder {
 public:
  QoSBuilder() = default;
  explicit QoSBuilder(std::uint8_t byte) : byte_(byte) {}

  // Clears both Block bits, then sets the one of `cc` (none for Drop); the rest stays.
  QoSBuilder congestion_control(CongestionControl cc) &&;
  // Replaces bits 0-2.
  QoSBuilder priority(Priority priority) &&;
  QoSBuilder express(bool express) &&;
  std::uint8_t byte() const { return byte_; }

 private:
  std::uint8_t byte_ = 0x05;
};

struct PublicationBuilderPut {
  QBytes payload;
  Encoding encoding;
};

struct PublicationBuilderDelete {};

// The target of a publication straight from the session: its key (a conversion error is held
// until resolution) and the QoS it sends with.
struct PublisherBuilder {
  Session session;
  QResult<KeyExpr> key_expr;
  Encoding encoding{};
  bool express = false;
  Reliability reliability = Reliability::Reliable;
  CongestionControl congestion_control = CongestionControl::Drop;
  Locality destination = Locality::Any;
  Priority priority = Priority::Data;

  // As a publisher's declaration (Session::declare_publisher).
  PublisherBuilder encoding_of(Encoding e) && {
    encoding = std::move(e);
    return std::move(*this);
  }
  PublisherBuilder with_congestion_control(CongestionControl cc) && {
    congestion_control = cc;
    return std::move(*this);
  }
  PublisherBuilder with_priority(Priority p) && {
    priority = p;
    return std::move(*this);
  }
  PublisherBuilder with_express(bool e) && {
    express = e;
    return std::move(*this);
  }
  PublisherBuilder with_reliability(Reliability r) && {
    reliability = r;
    return std::move(*this);
  }
  PublisherBuilder allowed_destination(Locality d) && {
    destination = d;
    return std::move(*this);
  }
  // Declares the publisher (qurel/api/publisher.hpp). Errors: the key's conversion error, the
  // wire declaration's, SessionClosedError.
  QResult<Publisher> wait() &&;
};

template <class P, class K>
class PublicationBuilder {
 public:
  PublicationBuilder(P publisher, K kind) : publisher_(std::move(publisher)), kind_(std::move(kind)) {}

  PublicationBuilder timestamp(std::optional<protocol::Timestamp> timestamp) && {
    timestamp_ = std::move(timestamp);
    return std::move(*this);
  }
  PublicationBuilder attachment(std::optional<QBytes> attachment) && {
    attachment_ = std::move(attachment);
    return std::move(*this);
  }
  PublicationBuilder source_info(std::optional<SourceInfo> source_info) && {
    source_info_ = std::move(source_info);
    return std::move(*this);
  }
  PublicationBuilder encoding(Encoding encoding) &&
    requires std::is_same_v<K, PublicationBuilderPut>
  {
    kind_.encoding = std::move(encoding);
    return std::move(*this);
  }
  PublicationBuilder congestion_control(CongestionControl cc) &&
    requires std::is_same_v<P, PublisherBuilder>
  {
    publisher_.congestion_control = cc;
    return std::move(*this);
  }
  PublicationBuilder priority(Priority priority) &&
    requires std::is_same_v<P, PublisherBuilder>
  {
    publisher_.priority = priority;
    return std::move(*this);
  }
  PublicationBuilder express(bool express) &&
    requires std::is_same_v<P, PublisherBuilder>
  {
    publisher_.express = express;
    return std::move(*this);
  }
  PublicationBuilder reliability(Reliability reliability) &&
    requires std::is_same_v<P, PublisherBuilder>
  {
    publisher_.reliability = reliability;
    return std::move(*this);
  }
  PublicationBuilder allowed_destination(Locality destination) &&
    requires std::is_same_v<P, PublisherBuilder>
  {
    publisher_.destination = destination;
    return std::move(*this);
  }

  // Sends the publication. Errors: the key's conversion error (nothing sent);
  // SessionClosedError.
  QResult<void> wait() &&;

 private:
  P publisher_;
  K kind_;
  std::optional<protocol::Timestamp> timestamp_;
  std::optional<QBytes> attachment_;
  std::optional<SourceInfo> source_info_;
};

template <>
QResult<void> PublicationBuilder<PublisherBuilder, PublicationBuilderPut>::wait() &&;
template <>
QResult<void> PublicationBuilder<PublisherBuilder, PublicationBuilderDelete>::wait() &&;

}  // namespace qurel
