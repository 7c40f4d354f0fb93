#include <qurel/shm/periodic_task.hpp>
#include <qurel/shm/watchdog_validator.hpp>

#include "watchdog/transaction_channel.hpp"

#include <atomic>
#include <optional>
#include <set>

namespace qurel::shm {
namespace {

constexpr std::size_t kValidatorChannel = 131072;

std::atomic<std::chrono::nanoseconds::rep> g_global_validator_period{
    std::chrono::nanoseconds(std::chrono::milliseconds(100)).count()};

}  // namespace

// Named (not anonymous): ValidatorChannel, which has external linkage, holds them.
namespace detail {

struct ValidatorTransaction {
  WatchdogAction action;
  OwnedMetadataDescriptor descriptor;
};

}  // namespace detail

using detail::ValidatorTransaction;

struct ValidatorChannel {
  detail::TransactionChannel<ValidatorTransaction> channel{kValidatorChannel};
  std::atomic<std::uint64_t> taken{0};
};

namespace {

void take_validator_transactions(ValidatorChannel& channel, std::set<OwnedMetadataDescriptor>& watched) {
  while (auto transaction = channel.channel.try_receive()) {
    channel.taken.fetch_add(1, std::memory_order_relaxed);
    if (transaction->action == WatchdogAction::add) {
      watched.insert(std::move(transaction->descriptor));
    } else {
      watched.erase(transaction->descriptor);
    }
  }
}

}  // namespace

WatchdogValidator::WatchdogValidator(std::chrono::nanoseconds period)
    : channel_(std::make_shared<ValidatorChannel>()) {
  auto watched = std::make_shared<std::set<OwnedMetadataDescriptor>>();  // touched by the thread only
  auto body = [channel = channel_, watched] {
    take_validator_transactions(*channel, *watched);
    for (auto it = watched->begin(); it != watched->end();) {
      if (it->validate_watchdog()) {
        ++it;
        continue;
      }
      // Nobody confirmed the chunk for a whole period: its holders are gone.
      it->header().watchdog_invalidated.store(true, std::memory_order_release);
      it = watched->erase(it);
    }
  };
  // Between periods only take transactions in: every watchdog keeps a full period.
  auto wake_work = [channel = channel_, watched] { take_validator_transactions(*channel, *watched); };
  task_ = std::make_unique<PeriodicTask>("Watchdog Validator", period, body, wake_work);
}

WatchdogValidator::~WatchdogValidator() {
  task_.reset();
  channel_->channel.close();
}

void WatchdogValidator::add(const OwnedMetadataDescriptor& descriptor) {
  make_transaction(WatchdogAction::add, descriptor);
}

void WatchdogValidator::make_transaction(WatchdogAction action, OwnedMetadataDescriptor descriptor) {
  (void)channel_->channel.send({action, std::move(descriptor)}, *task_->waker());
}

std::uint64_t WatchdogValidator::wakeups() const { return task_->waker()->wakeups(); }

std::uint64_t WatchdogValidator::validations() const { return task_->runs(); }

std::uint64_t WatchdogValidator::transactions_taken() const { return channel_->taken.load(std::memory_order_relaxed); }

ShmGlobal<WatchdogValidator>& global_validator() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global =
      new ShmGlobal<WatchdogValidator>("GLOBAL_VALIDATOR", [](std::optional<WatchdogValidator>& slot) -> QResult<void> {
        slot.emplace(std::chrono::nanoseconds(g_global_validator_period.load(std::memory_order_relaxed)));
        return {};
      });
  return *global;
}

void set_global_validator_period_for_tests(std::chrono::nanoseconds period) {
  g_global_validator_period.store(period.count(), std::memory_order_relaxed);
}

}  // namespace qurel::shm
