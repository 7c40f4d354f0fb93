// QRuntime: the process-wide named runtime pools of the protocol stack. Each pool is an
// io_context run by its own named worker threads ("<pool>-<n>", counted from 0), built on
// first use and sized by QUREL_RUNTIME (runtime_config.hpp). Uses: Tx transmit tasks and
// low-latency keep-alive; Rx receive tasks; Net link removal, timers, runtime tasks, scouting,
// gossip and the tree worker; Acc listeners, accept loops and handshakes; App blocking opens,
// waits and counts. The functions over pools are in runtime.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qurel::runtime {

enum class QRuntime : std::uint8_t { App, Acc, Tx, Rx, Net };

inline constexpr std::array<QRuntime, 5> kAllPools{QRuntime::App, QRuntime::Acc, QRuntime::Tx, QRuntime::Rx,
                                                   QRuntime::Net};

// "app", "acc", "tx", "rx", "net": the pool's name in thread names and in QUREL_RUNTIME.
constexpr std::string_view name(QRuntime pool) {
  switch (pool) {
    case QRuntime::App:
      return "app";
    case QRuntime::Acc:
      return "acc";
    case QRuntime::Tx:
      return "tx";
    case QRuntime::Rx:
      return "rx";
    case QRuntime::Net:
      return "net";
  }
  return "?";
}

}  // namespace qurel::runtime
