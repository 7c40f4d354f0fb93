// The time source of the universal transport's write policy, in steady-clock nanoseconds: the
// steady clock, or a clock a test sets. The policy compares the pace of pushes with the cost of
// a write, and a build's own speed decides that (a sanitized build pushes slower than it
// writes), so a test that needs pushes to come sooner than writes gives the policy its clock.
// Thread safety: any thread; a clock is set before the transports it is meant for start and
// stays valid until it is unset.
#pragma once

#include <cstdint>

namespace qurel::transport {

using WriterClock = std::int64_t (*)();

// `clock`, or the steady clock again for nullptr.
void set_writer_clock(WriterClock clock);

// Now on the write policy's clock.
std::int64_t writer_now();

}  // namespace qurel::transport
