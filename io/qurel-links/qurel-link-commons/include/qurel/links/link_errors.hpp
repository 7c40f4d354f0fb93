// The kinds of link errors a caller branches on. Each is the kind of a QError (QError::of,
// is<T>()) whose message stays the text the operation has always given.
// Thread safety: plain value types.
#pragma once

#include <qurel/links/link_kind.hpp>

namespace qurel::links {

// The registry: the kind has a row, but its links are not built ("The {kind} links are not
// available yet").
struct LinkKindNotAvailable {
  LinkKind kind;
};

}  // namespace qurel::links
