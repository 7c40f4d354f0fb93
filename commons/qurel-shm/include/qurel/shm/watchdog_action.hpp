// WatchdogAction: what a transaction to a watchdog thread asks: start or stop watching one
// header.
#pragma once

namespace qurel::shm {

enum class WatchdogAction { add, remove };

}  // namespace qurel::shm
