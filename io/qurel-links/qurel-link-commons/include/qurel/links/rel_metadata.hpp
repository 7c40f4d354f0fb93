// The "rel" answer of the stream links' locator inspectors (TCP, TLS, WebSocket, Unix): a
// locator without "rel" metadata is reliable; "0" and "1" read as a Reliability.
// Thread safety: a free function.
#pragma once

#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

namespace qurel::links {

// Error: the InvalidReliability error of a "rel" value other than 0 or 1.
QResult<bool> is_reliable_unless_rel_says_otherwise(const protocol::Locator& locator);

}  // namespace qurel::links
