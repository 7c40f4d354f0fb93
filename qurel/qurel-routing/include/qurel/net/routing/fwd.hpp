// Forward declarations of the routing core's shared types, for headers that only name them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qurel::transport {
class TransportUnicast;
class TransportMulticast;
}  // namespace qurel::transport

namespace qurel::net::primitives {
class Primitives;
class EPrimitives;
}  // namespace qurel::net::primitives

namespace qurel::net::routing {

class FaceState;
class Face;
class WeakFace;
class Resource;
class FaceContext;
class TablesLock;
class Tables;
class TablesData;
class RuntimeHandle;
class RoutingExpr;
class DeclarationSink;
struct DispatchContext;
class InterestBook;
class QueryBook;

// The id of a face, unique within one gateway; ids are never reused.
using FaceId = std::size_t;
// The 16-bit routing context of a message (its node-id extension).
using NodeId = std::uint16_t;

}  // namespace qurel::net::routing

namespace qurel::net::routing::hat {
class HatTrait;
}  // namespace qurel::net::routing::hat
