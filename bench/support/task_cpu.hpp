// The CPU time threads have run, read from the scheduler's statistics of each thread
// (/proc/<pid>/task/*/schedstat, first field): the benchmarks that tell a node's or a
// thread's own cost apart from the time it waits.
// Thread safety: a plain function; reads only /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace qurel::bench {

// Nanoseconds run by the threads of process `pid` (0: this process), only those named `comm`
// when it is not empty. Threads that ended are no longer counted: measure across a span in
// which they live. 0 when none is found (also when the process is gone).
std::uint64_t task_cpu_ns(pid_t pid, std::string_view comm = {});

}  // namespace qurel::bench
