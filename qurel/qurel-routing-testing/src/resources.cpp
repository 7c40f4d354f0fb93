#include <qurel/net/testing/resources.hpp>

namespace qurel::net::testing {

std::shared_ptr<routing::Resource> register_resource(routing::TablesLock& lock, std::string_view expr) {
  using routing::Resource;
  auto ctrl = lock.ctrl_lock.lock(routing::kCtrlLockPoisoned);
  std::vector<std::weak_ptr<Resource>> matches;
  {
    auto tables = lock.tables.read(routing::kTablesLockPoisoned);
    std::shared_ptr<Resource> existing = Resource::get_resource_ref(tables->data.root_res, expr);
    if (existing && existing->has_context()) return existing;
    if (auto key = keyexpr::try_from(expr)) matches = Resource::get_matches(tables->data, *key);
  }
  auto tables = lock.tables.write(routing::kTablesLockPoisoned);
  std::shared_ptr<Resource> res = Resource::make_resource(*tables, tables->data.root_res, expr);
  matches.push_back(res);
  Resource::match_resource(res, std::move(matches));
  return res;
}

}  // namespace qurel::net::testing
