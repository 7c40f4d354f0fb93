// What the lock of a transport table (unicast or multicast) guards: the transports, and the
// mark the manager's close sets so that a transport made after its sweep is refused rather
// than left in a table nobody empties again.
// Thread safety: none of its own; used only under the table's lock.
#pragma once

#include <qurel/result/result.hpp>

#include <string_view>
#include <utility>

namespace qurel::transport {

template <class Map>
struct TransportEntries {
  Map transports;
  // Set by the manager's close, never cleared: nothing more may be inserted.
  bool closing = false;

  // Every transport, taken out (the table is left empty); with `close`, the table is also
  // marked closing in the same step.
  Map take_all(bool close) {
    Map taken;
    taken.swap(transports);
    if (close) closing = true;
    return taken;
  }
};

// "The transport manager is closed. Denying new {}" [ManagerClosed], `denied` naming the
// transport refused.
QError manager_closed_error(std::string_view denied);

}  // namespace qurel::transport
