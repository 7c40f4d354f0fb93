#include <qurel/net/routing/local_resources.hpp>

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/routing/resource.hpp>

namespace qurel::net::routing {

bool local_resource_member_of(const std::shared_ptr<Resource>& member, const std::shared_ptr<Resource>& aggregate) {
  return Resource::matches(member, aggregate);
}

bool local_resource_includes(const std::shared_ptr<Resource>& member, const std::shared_ptr<Resource>& aggregate) {
  auto outer = keyexpr::try_from(member->expr());
  auto inner = keyexpr::try_from(aggregate->expr());
  return outer && inner && outer->includes(*inner);
}

}  // namespace qurel::net::routing
