// The two checks every forwarder of operator control runs before it forwards a sample, in this
// order: stale by the fabric clock (only while that clock is synced), then withheld by the
// frame-age gate.
// Thread safety: may be called from any thread.
#pragma once

#include <velko/robot_io/control_relay.hpp>

namespace qurel {
struct Sample;
}  // namespace qurel

namespace velko::robot_io::detail {

enum class ControlDrop { none, stale, gated };

ControlDrop control_drop(const qurel::Sample& sample, const GateHandle& gate);

}  // namespace velko::robot_io::detail
