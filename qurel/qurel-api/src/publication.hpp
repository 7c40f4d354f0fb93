// The one routine every put and delete of a session ends in, and the publisher QoS overwrite
// of the configuration. Private to the library.
#pragma once

#include <qurel/api/publication.hpp>
#include <qurel/config/qos/publication.hpp>

namespace qurel {

// Sends a put or delete through the routing face (unless `destination` is SessionLocal), then
// delivers it to the session's own matching subscribers (unless it is Remote), on the calling
// thread. Payload, encoding and attachment move into the message. Errors: SessionClosedError.
QResult<void> resolve_put(const WeakSession& session, const KeyExpr& key_expr, QBytes payload, SampleKind kind,
                          Encoding encoding, CongestionControl congestion_control, Priority priority, bool express,
                          Locality destination, Reliability reliability, std::optional<protocol::Timestamp> timestamp,
                          std::optional<SourceInfo> source_info, std::optional<QBytes> attachment);

// The configured QoS for publishers on `key_expr` (every field absent when no rule includes
// it). Several including rules: the first of the tree walk wins, with a warning naming the
// others.
config::PublisherQoSConfig get_publisher_qos_overwrite(const WeakSession& session, const KeyExpr& key_expr);

// Replaces each field of `target` that `overwrite` configures.
void apply_publisher_qos_overwrite(const config::PublisherQoSConfig& overwrite, PublisherBuilder& target);

}  // namespace qurel
