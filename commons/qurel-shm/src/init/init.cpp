#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/init.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/shm_client_storage.hpp>
#include <qurel/shm/subscription.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/shm/watchdog_validator.hpp>

namespace qurel::shm {

namespace {

// Creates `global` when absent; its lock is released before the next one is taken.
template <class T>
QResult<void> create_global(ShmGlobal<T>& global) {
  auto use = global.use();
  if (!use) {
    return std::unexpected(std::move(use.error()));
  }
  return {};
}

}  // namespace

QResult<void> init() {
  QTRY(create_global(cleanup_global()));
  QTRY(create_global(global_client_storage()));
  QTRY(create_global(global_metadata_storage()));
  QTRY(create_global(global_metadata_subscription()));
  QTRY(create_global(global_confirmator()));
  QTRY(create_global(global_validator()));
  return {};
}

}  // namespace qurel::shm
