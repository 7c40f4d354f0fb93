// The log targets of the shared-memory subsystem, made once and never destroyed: the exit
// sequence logs after static destruction has begun, when a function-local static of a QLOG
// site might already be gone. prepare_exit_logging() makes them (and with them the logging
// registry) before the exit hook is registered, so they outlive it.
#pragma once

#include <qurel/log/log.hpp>

#include <fmt/format.h>

namespace qurel::shm::detail {

struct ShmLogTargets {
  log::Target unix_layer{"qurel_shm::shm::unix"};
  log::Target segment{"qurel_shm::posix_shm::segment"};
  log::Target periodic_task{"qurel_shm::watchdog::periodic_task"};
  log::Target init{"qurel_shm::init"};
  log::Target provider{"qurel_shm::api::provider"};
  log::Target posix_backend{"qurel_shm::api::protocol_implementations::posix"};
  log::Target buffer{"qurel_shm::api::buffer"};
  log::Target reader{"qurel_shm::reader"};
};

const ShmLogTargets& shm_log_targets();

}  // namespace qurel::shm::detail

// SHM_LOG(trace, unix_layer, "munmap(addr={},len={})", ...): formats only when enabled.
#define SHM_LOG(level, target, ...)                                                        \
  do {                                                                                     \
    const auto& shm_log_target_ = ::qurel::shm::detail::shm_log_targets().target;          \
    if (shm_log_target_.enabled(::qurel::log::Level::level)) {                             \
      shm_log_target_.write(::qurel::log::Level::level, ::fmt::format(__VA_ARGS__));       \
    }                                                                                      \
  } while (false)
