// WatchdogValidator: on its own thread "Watchdog Validator", every period (GLOBAL_VALIDATOR:
// 100 ms), clears the watchdog bit of every header this process allocated and still watches;
// a bit found clear means nobody confirmed the chunk for a whole period: the header is marked
// watchdog_invalidated (its holders died) and no longer watched. Transactions are queued on
// one bounded channel; an early wake-up only takes them in, it never validates early.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/shm/watchdog_action.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace qurel::shm {

class PeriodicTask;
struct ValidatorChannel;

class WatchdogValidator {
 public:
  explicit WatchdogValidator(std::chrono::nanoseconds period);
  WatchdogValidator(const WatchdogValidator&) = delete;
  WatchdogValidator& operator=(const WatchdogValidator&) = delete;
  // Stops and joins the thread; later transactions are dropped.
  ~WatchdogValidator();

  // Starts validating the header (called right after its allocation).
  void add(const OwnedMetadataDescriptor& descriptor);
  // Queues the start or end of validation. Blocks only when the thread is behind by the
  // whole channel (131,072 transactions).
  void make_transaction(WatchdogAction action, OwnedMetadataDescriptor descriptor);

  // Observability: wake-ups sent, validation passes completed, transactions taken.
  std::uint64_t wakeups() const;
  std::uint64_t validations() const;
  std::uint64_t transactions_taken() const;

 private:
  std::shared_ptr<ValidatorChannel> channel_;
  std::unique_ptr<PeriodicTask> task_;
};

// GLOBAL_VALIDATOR (100 ms): made on first use.
ShmGlobal<WatchdogValidator>& global_validator();

// Test seam: the period GLOBAL_VALIDATOR is made with, when it is made after this call. On a
// loaded machine the watchdog threads can be held back past a validation period, and a chunk
// still held is then taken for abandoned; a test that holds chunks across a slow partner's
// start lengthens the period before the first use. Not for production.
void set_global_validator_period_for_tests(std::chrono::nanoseconds period);

}  // namespace qurel::shm
