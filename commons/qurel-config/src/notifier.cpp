#include <qurel/config/config.hpp>
#include <qurel/config/notifier.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qurel::config {

namespace detail {
struct KeyQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ChangedKey> keys;
};
}  // namespace detail

std::optional<ChangedKey> KeyReceiver::try_recv() const { return recv_for(std::chrono::milliseconds(0)); }

std::optional<ChangedKey> KeyReceiver::recv_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->arrived.wait_for(lock, timeout, [&] { return !queue_->keys.empty(); })) return std::nullopt;
  ChangedKey key = std::move(queue_->keys.front());
  queue_->keys.pop_front();
  return key;
}

bool KeySender::send(const ChangedKey& key) const {
  const std::shared_ptr<detail::KeyQueue> queue = queue_.lock();
  if (!queue) return false;
  {
    std::lock_guard lock(queue->mutex);
    queue->keys.push_back(key);
  }
  queue->arrived.notify_one();
  return true;
}

std::expected<void, InsertionError> live_insert_json5(ExpandedConfig& config, std::string_view path,
                                                      std::string_view value_text) {
  // On a copy: a refused change leaves the live tree as it was.
  Config changed = config.config();
  std::expected<void, InsertionError> inserted = changed.insert_json5(path, value_text);
  if (!inserted) return inserted;
  if (!changed.id || !changed.mode) {
    return std::unexpected(InsertionError::str("an expanded configuration keeps its id and mode"));
  }
  config = std::move(changed).expanded();
  return {};
}

std::expected<std::string, GetError> live_get_json(const ExpandedConfig& config, std::string_view path) {
  return config.config().get_json(path);
}

std::optional<std::uint64_t> live_queries_default_timeout(const ExpandedConfig& config) {
  return config->queries_default_timeout;
}

std::string live_display(const ExpandedConfig& config) { return config->display(); }

std::pair<KeySender, KeyReceiver> make_key_channel() {
  auto queue = std::make_shared<detail::KeyQueue>();
  return {KeySender(queue), KeyReceiver(queue)};
}

}  // namespace qurel::config
