#include <qurel/shm/exit_sequence.hpp>
#include <qurel/shm/shm_global.hpp>

#include "shm_log.hpp"

#include <algorithm>
#include <cstdlib>

namespace qurel::shm {
namespace {

void run_process_exit_sequence() { ExitSequence::process().run(); }

}  // namespace

ExitSequence& ExitSequence::process() {
  static auto* sequence = new ExitSequence(true);  // never destroyed: its hook runs at exit
  return *sequence;
}

bool ExitSequence::enlist(detail::GlobalBase& global) {
  sync::MutexLock lock(mutex_);
  if (closed_) {
    return false;
  }
  if (process_wide_ && !hook_registered_) {
    // An atexit hook runs after the destructors of statics made after it was registered:
    // make what the finalisers log through (and the logging registry) first.
    (void)detail::shm_log_targets();
    std::atexit(run_process_exit_sequence);
    hook_registered_ = true;
  }
  enlisted_.push_back(&global);
  return true;
}

void ExitSequence::withdraw(detail::GlobalBase& global) {
  sync::MutexLock lock(mutex_);
  std::erase(enlisted_, &global);
}

bool ExitSequence::closed() const {
  sync::MutexLock lock(mutex_);
  return closed_;
}

void ExitSequence::run() {
  while (true) {
    std::vector<detail::GlobalBase*> taken;
    {
      sync::MutexLock lock(mutex_);
      if (enlisted_.empty()) {
        closed_ = true;
        return;
      }
      taken = std::exchange(enlisted_, {});
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      (*it)->finalise();
    }
  }
}

namespace detail {

GlobalBase::~GlobalBase() { sequence_.withdraw(*this); }

GlobalState GlobalBase::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

QResult<std::shared_lock<std::shared_mutex>> GlobalBase::acquire() {
  while (true) {
    {
      std::shared_lock lock(mutex_);
      switch (state_) {
        case GlobalState::live:
          return lock;
        case GlobalState::finalised:
          return std::unexpected(
              QERR("Shared-memory global {} is finalised: the process is past its exit clean-up", name_));
        case GlobalState::refused:
          return std::unexpected(
              QERR("Shared-memory global {} was refused: first used after the process's exit clean-up", name_));
        case GlobalState::absent:
          break;
      }
    }
    std::unique_lock lock(mutex_);
    if (state_ != GlobalState::absent) {
      continue;  // another thread made it (or the exit sequence finalised it): look again
    }
    // Enlist before constructing, so that globals the construction creates end first.
    if (!enlisted_) {
      if (!sequence_.enlist(*this)) {
        state_ = GlobalState::refused;
        continue;
      }
      enlisted_ = true;
    }
    auto made = construct_value();
    if (!made) {
      return std::unexpected(std::move(made.error()));  // still absent: the next access tries again
    }
    state_ = GlobalState::live;
  }
}

std::optional<std::shared_lock<std::shared_mutex>> GlobalBase::acquire_if_live() {
  std::shared_lock lock(mutex_);
  if (state_ != GlobalState::live) {
    return std::nullopt;
  }
  return lock;
}

void GlobalBase::finalise() {
  std::unique_lock lock(mutex_);
  destroy_value();
  state_ = GlobalState::finalised;
  SHM_LOG(debug, init, "Finalised shared-memory global {}", name_);
}

}  // namespace detail
}  // namespace qurel::shm
