// InterRegionFilter: whether this node forwards one message to one destination across the
// boundary between the North region and a Local or South region. A region may reach the North
// region through several gateway nodes; among them only the greatest id forwards (ids ordered
// over their 16 stored bytes, first byte first: not numeric order), and none forwards what
// one of them produced. A message that stays on one side always passes. Used per destination
// by data routing, query routing and token propagation.
// Thread safety: a value; resolve() reads the tables, so its caller holds the tables lock
// (read or write).
#pragma once

#include <qurel/net/routing/fwd.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region.hpp>

#include <optional>

namespace qurel::net::routing {

struct InterRegionFilter {
  // The region of the face the message came from, and of the destination face.
  protocol::Region src;
  protocol::Region dst;
  // The node that produced the message (as the source region's strategy maps it), if known.
  std::optional<protocol::QurelIdProto> src_qid;
  // The node that forwarded it here (the source face's peer), and the destination face's peer.
  std::optional<protocol::QurelIdProto> fwd_qid;
  std::optional<protocol::QurelIdProto> dst_qid;

  // True to forward to this destination. Asks the strategy of the non-North side for its
  // gateways (as seen from the forwarder going north, from the destination going south; all
  // of them when that id is absent); an unknown producer passes with "Unknown source QID"
  // logged at error level. The side's region must have a strategy (a broken invariant
  // otherwise).
  bool resolve(const Tables& tables) const;

  // The filter's first rule, which needs no tables: a message that stays on one side of the
  // North boundary passes.
  static bool same_side(const protocol::Region& src, const protocol::Region& dst) {
    return src.is_north() == dst.is_north();
  }
  // Whether resolve() writes its trace span and line. A caller that settles a same-side
  // destination itself (once per message, for many destinations) still calls resolve() while
  // this is true, so the trace is the same.
  static bool traced();
};

}  // namespace qurel::net::routing
