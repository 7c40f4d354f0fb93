// RuntimeHandle: the routing core's view of the node runtime that owns it. The runtime
// implements it; the tables keep a weak handle (set by Gateway::init_hats) and give the
// strategies a shared one in init and update_from_config. Routing itself never calls it; the
// operations the strategies need are added with them.
// Thread safety: as each operation states.
#pragma once

namespace qurel::net::routing {

class RuntimeHandle {
 public:
  virtual ~RuntimeHandle() = default;
};

}  // namespace qurel::net::routing
