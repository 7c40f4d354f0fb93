#include <qurel/links/link_errors.hpp>
#include <qurel/links/listener_table.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace qurel::links {

namespace detail {

struct ListenerEntry {
  // Tells this registration from a later one under the same key.
  std::uint64_t id;
  protocol::EndPoint endpoint;
  task::CancellationToken token;
  runtime::TaskHandle<QResult<void>> handle;
  std::shared_ptr<void> held;
};

template <class Key>
struct ListenerTableState {
  explicit ListenerTableState(std::string_view kind) : kind(kind) {}

  const std::string kind;
  mutable sync::RawSharedMutex mutex;
  std::unordered_map<Key, ListenerEntry> listeners QUREL_GUARDED_BY(mutex);
  std::uint64_t next_id QUREL_GUARDED_BY(mutex) = 0;
};

}  // namespace detail

namespace {

// Runs the accept task, then removes its own entry: a later listener registered under the
// same key (with another token) stays. What the entry held is released outside the lock.
template <class Key>
asio::awaitable<QResult<void>> run_and_unregister(std::shared_ptr<detail::ListenerTableState<Key>> state, Key key,
                                                  std::uint64_t id, asio::awaitable<QResult<void>> task) {
  // Never run inline in add's thread, which holds the table's lock.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  QResult<void> result = co_await std::move(task);
  std::optional<detail::ListenerEntry> ended;
  {
    sync::UniqueMutexLock lock(state->mutex);
    auto it = state->listeners.find(key);
    if (it != state->listeners.end() && it->second.id == id) {
      ended.emplace(std::move(it->second));
      state->listeners.erase(it);
    }
  }
  co_return result;
}

}  // namespace

template <class Key>
ListenerTable<Key>::ListenerTable(std::string_view kind)
    : state_(std::make_shared<detail::ListenerTableState<Key>>(kind)) {}

template <class Key>
ListenerTable<Key>::~ListenerTable() = default;

template <class Key>
void ListenerTable<Key>::add(Key key, protocol::EndPoint endpoint, asio::awaitable<QResult<void>> task,
                             task::CancellationToken token, std::shared_ptr<void> held) {
  // Dropped once the lock is released.
  std::optional<detail::ListenerEntry> replaced;
  sync::UniqueMutexLock lock(state_->mutex);
  // Spawned under the lock, so the task's own removal always comes after this insertion.
  const std::uint64_t id = state_->next_id++;
  auto handle = runtime::spawn(runtime::QRuntime::Acc, run_and_unregister(state_, key, id, std::move(task)));
  auto it = state_->listeners.find(key);
  if (it != state_->listeners.end()) {
    replaced.emplace(std::move(it->second));
    state_->listeners.erase(it);
  }
  state_->listeners.emplace(
      std::move(key), detail::ListenerEntry{id, std::move(endpoint), std::move(token), std::move(handle), std::move(held)});
  lock.unlock();
}

template <class Key>
asio::awaitable<QResult<void>> ListenerTable<Key>::remove(Key key, std::function<void()> stopped) {
  std::optional<detail::ListenerEntry> entry;
  {
    sync::UniqueMutexLock lock(state_->mutex);
    auto it = state_->listeners.find(key);
    if (it != state_->listeners.end()) {
      entry.emplace(std::move(it->second));
      state_->listeners.erase(it);
    }
  }
  if (!entry) {
    co_return std::unexpected(QError::of(
        ListenerNotFound{},
        fmt::format("Can not delete the {}listener because it has not been found: {}", state_->kind, key)));
  }
  entry->token.cancel();
  QResult<QResult<void>> joined = co_await entry->handle.join();
  if (stopped) {
    stopped();
  }
  if (!joined) {
    co_return std::unexpected(std::move(joined.error()));
  }
  co_return std::move(*joined);
}

template <class Key>
std::vector<protocol::EndPoint> ListenerTable<Key>::endpoints() const {
  sync::SharedMutexLock lock(state_->mutex);
  std::vector<protocol::EndPoint> out;
  out.reserve(state_->listeners.size());
  for (const auto& [key, listener] : state_->listeners) {
    out.push_back(listener.endpoint);
  }
  return out;
}

template <class Key>
std::vector<std::pair<Key, protocol::EndPoint>> ListenerTable<Key>::entries() const {
  sync::SharedMutexLock lock(state_->mutex);
  std::vector<std::pair<Key, protocol::EndPoint>> out;
  out.reserve(state_->listeners.size());
  for (const auto& [key, listener] : state_->listeners) {
    out.emplace_back(key, listener.endpoint);
  }
  return out;
}

// The only keys: the IP managers' socket addresses and the Unix-socket manager's paths.
template class ListenerTable<SocketAddr>;
template class ListenerTable<std::string>;

}  // namespace qurel::links
