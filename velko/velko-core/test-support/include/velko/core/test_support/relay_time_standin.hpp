// RelayTimeStandIn: the relay time service in tests, on any stack session: a complete queryable
// on "velko/_time/ping" answering each 16-byte ping (seq ‖ t0) with seq ‖ t0 ‖ t1 ‖ t2
// (big-endian u64s) ‖ an optional health JSON, where t1 and t2 read a relay clock that is the
// wall clock plus a set offset. Its mode is switched at run time:
//   normal        answers at once;
//   delayed       answers after `delay`;
//   silent        holds each query unanswered (the querier's own timeout then ends it with the
//                 session's "Timeout" error reply);
//   error_reply   answers with an error reply;
//   short_reply   answers with 31 bytes;
//   wrong_t0      echoes another t0;
//   double_reply  answers twice (two replies on the one key);
//   legacy        holds queries as silent does, and answers the fallback: a ping published on
//                 "velko/_time/ping/{id}" gets the same reply published on "velko/_time/pong/{id}";
//   no_queryable  declares no queryable at all (queries then end with neither reply nor error).
// Fallback pings are recorded in every mode. Dropping the stand-in undeclares what it declared,
// waits for its callbacks, and releases the queries it held.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/api/session.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::core::test_support {

enum class StandInMode : std::uint8_t {
  normal,
  delayed,
  silent,
  error_reply,
  short_reply,
  wrong_t0,
  double_reply,
  legacy,
  no_queryable
};

// The health part of replies.
enum class StandInHealth : std::uint8_t {
  none,            // 32 bytes, no health
  full,            // every member
  unsynchronized,  // {"clock_synchronized":false}
  estimate_only,   // {"clock_est_error_us":250}
  undecodable      // bytes that are not JSON
};

struct RelayTimeStandInOptions {
  // The relay clock: the wall clock plus this.
  std::chrono::milliseconds offset{0};
  StandInMode mode = StandInMode::normal;
  std::chrono::milliseconds delay{0};
  StandInHealth health = StandInHealth::none;
};

class RelayTimeStandIn {
 public:
  // Declares on `session`; throws std::runtime_error with the stack's text when it cannot.
  explicit RelayTimeStandIn(qurel::Session session, RelayTimeStandInOptions options = {});
  RelayTimeStandIn(const RelayTimeStandIn&) = delete;
  RelayTimeStandIn& operator=(const RelayTimeStandIn&) = delete;
  ~RelayTimeStandIn();

  // Switches the mode (and the delay of `delayed`); declares or undeclares the queryable as
  // the mode needs. Throws std::runtime_error when a declaration fails.
  void set_mode(StandInMode mode, std::chrono::milliseconds delay = {});
  void set_health(StandInHealth health);

  // Queries received on "velko/_time/ping", and those answered with value replies (counted once
  // the replies left).
  std::size_t queries() const;
  std::size_t answered() const;
  // The keys fallback pings arrived on, in order.
  std::vector<std::string> fallback_ping_keys() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Checks a fabric clock against the stand-in's offset: `read_fabric` (read between two readings
// of the wall clock) must be `offset` ahead of the wall clock within half the best round trip
// plus 1 ms, the error the exchange's four timestamps allow whatever the machine's load.
// Nothing when it is; else what was read.
std::optional<std::string> fabric_offset_miss(const std::function<std::uint64_t()>& read_fabric,
                                              std::int64_t best_rtt_us, std::chrono::microseconds offset);

}  // namespace velko::core::test_support
