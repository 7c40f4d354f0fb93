#include <qurel/net/routing/internal/inter_region_filter.hpp>

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace qurel::net::routing {

namespace detail::inter_region_filter {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::inter_region_filter";

std::string optional_id(const std::optional<protocol::QurelIdProto>& id) {
  return id ? fmt::format("Some({})", id->to_string()) : std::string("None");
}

// Asked per destination on the data path: the logger's handle is made once.
const log::Target& target() {
  static const log::Target handle{kTarget};
  return handle;
}

bool decide(const InterRegionFilter& f, const Tables& tables) {
  if (InterRegionFilter::same_side(f.src, f.dst)) return true;
  const bool northward = !f.src.is_north();
  const Region& side = northward ? f.src : f.dst;
  const std::optional<protocol::QurelIdProto>& asked = northward ? f.fwd_qid : f.dst_qid;
  const std::unique_ptr<hat::HatTrait>* hat = tables.hats.get(side);
  QUREL_ASSERT(hat != nullptr, "the non-North side of a crossing has a strategy");
  const std::optional<std::vector<protocol::QurelIdProto>> gateways =
      asked ? (*hat)->gateways_of(tables.data, *asked) : (*hat)->gateways(tables.data);
  if (!gateways || gateways->empty()) return true;
  if (!f.src_qid) {
    QLOG(error, kTarget, "Unknown source QID");
    return true;
  }
  if (std::find(gateways->begin(), gateways->end(), *f.src_qid) != gateways->end()) return false;
  // QurelIdProto orders over its stored bytes, first byte first.
  return tables.data.qid == *std::max_element(gateways->begin(), gateways->end());
}

}  // namespace detail::inter_region_filter

bool InterRegionFilter::traced() { return detail::inter_region_filter::target().enabled(log::Level::trace); }

bool InterRegionFilter::resolve(const Tables& tables) const {
  namespace irf = detail::inter_region_filter;
  if (!traced()) return irf::decide(*this, tables);
  log::Span span("inter_region_filter",
                 std::initializer_list<log::SpanField>{{"src", src.debug_string()},
                                                       {"dst", dst.debug_string()},
                                                       {"src_qid", irf::optional_id(src_qid)},
                                                       {"fwd_qid", irf::optional_id(fwd_qid)},
                                                       {"dst_qid", irf::optional_id(dst_qid)}});
  const bool passes = irf::decide(*this, tables);
  QLOG(trace, irf::kTarget, "return={}", passes);
  return passes;
}

}  // namespace qurel::net::routing
