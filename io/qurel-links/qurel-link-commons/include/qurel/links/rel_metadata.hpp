// The "rel" answer of the links' locator inspectors (TCP, TLS, WebSocket, Unix, QUIC): "0"
// and "1" read as a Reliability; a locator without "rel" is reliable for the stream kinds.
// Thread safety: a free function.
#pragma once

#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

namespace qurel::links {

// Error: the InvalidReliability error of a "rel" value other than 0 or 1.
QResult<bool> is_reliable_unless_rel_says_otherwise(const protocol::Locator& locator);
// The same with `when_absent` for a locator without "rel" (false for the best-effort kinds).
QResult<bool> rel_metadata_is_reliable(const protocol::Locator& locator, bool when_absent);

}  // namespace qurel::links
