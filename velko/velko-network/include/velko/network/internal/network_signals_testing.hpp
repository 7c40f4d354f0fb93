// A test seam: damages the external-signals lock of a store as a holder that failed part-way
// (an exception leaving its scope) would, so that tests can see the neutral results.
// Thread safety: as NetworkSignals.
#pragma once

#include <velko/network/network_state_signals.hpp>

namespace velko::network::network_state {

void poison_external_lock(NetworkSignals& signals);

}  // namespace velko::network::network_state
