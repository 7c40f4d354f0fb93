#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/current_interest.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/hat/remote.hpp>
#include <qurel/net/routing/hat/remote_interest.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qurel::net::routing::hat {

message::QueryableInfoType merge_qabl_infos(message::QueryableInfoType a, message::QueryableInfoType b) {
  if (a.complete != b.complete) {
    return a.complete ? a : b;
  }
  return message::QueryableInfoType{a.complete, std::min(a.distance, b.distance)};
}

std::string UnregisterEntityResult::debug_string() const {
  if (const auto* update = std::get_if<InfoUpdate>(&value)) {
    return fmt::format("InfoUpdate {{ res: {} }}", update->res ? update->res->expr() : std::string("None"));
  }
  if (const auto* last = std::get_if<LastUnregistered>(&value)) {
    return fmt::format("LastUnregistered {{ res: {} }}", last->res ? last->res->expr() : std::string("None"));
  }
  return "Noop";
}

std::string RouteCurrentDeclareResult::debug_string() const {
  if (const auto* crumb = std::get_if<Breadcrumb>(&value)) {
    return fmt::format("Breadcrumb {{ interest: {} }}", crumb->interest.debug_string());
  }
  return std::holds_alternative<NoBreadcrumb>(value) ? "NoBreadcrumb" : "Noop";
}

std::string Remote::to_string() const {
  if (const auto* face = as_face()) return (*face)->to_string();
  return as_qid()->to_string();
}

std::string Remote::debug_string() const {
  if (const auto* face = as_face()) return fmt::format("Remote({})", (*face)->debug_string());
  return fmt::format("Remote({})", as_qid()->to_string());
}

bool CurrentInterest::release_share() {
  const std::size_t before = shares_.fetch_sub(1, std::memory_order_acq_rel);
  QUREL_ASSERT(before != 0, "a current interest's shares are released at most once each");
  return before == 1;
}

std::string CurrentInterest::debug_string() const {
  return fmt::format("CurrentInterest {{ src: {}, src_region: {}, src_interest_id: {}, mode: {} }}",
                     src.debug_string(), src_region.debug_string(), src_interest_id, mode);
}

std::string RemoteInterest::debug_string() const {
  return fmt::format("RemoteInterest {{ res: {}, opts: {:?}, mode: {} }}", res ? res->expr() : std::string("None"),
                     opts, mode);
}

}  // namespace qurel::net::routing::hat
