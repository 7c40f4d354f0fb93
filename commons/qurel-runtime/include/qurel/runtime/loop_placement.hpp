// LoopPlacement: a worker of a runtime pool held for one long-lived loop (a link's reading or
// writing loop with the timer that watches it). place_loop() takes the worker holding the
// fewest such loops at that moment, so the loops of many links spread over the workers
// whatever else was placed in turn meanwhile: placing a link's timer and its loop each in
// turn would put every link's loop on the same worker whenever the two alternate with the
// worker count. What is spawned with a placement (runtime.hpp) runs on its worker; the hold
// ends when the last copy of the placement goes.
// Thread safety: place_loop may be called from any thread; a placement is a value.
#pragma once

#include <qurel/runtime/q_runtime.hpp>

#include <memory>
#include <utility>

namespace qurel::runtime {

namespace detail {
struct LaneHold;
}  // namespace detail

class LoopPlacement {
 public:
  QRuntime pool() const { return pool_; }

 private:
  friend LoopPlacement place_loop(QRuntime pool);
  friend const detail::LaneHold& hold_of(const LoopPlacement& placement);
  LoopPlacement(QRuntime pool, std::shared_ptr<const detail::LaneHold> hold) : pool_(pool), hold_(std::move(hold)) {}

  QRuntime pool_;
  std::shared_ptr<const detail::LaneHold> hold_;
};

LoopPlacement place_loop(QRuntime pool);

}  // namespace qurel::runtime
