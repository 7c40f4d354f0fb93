// Notifier<T>: a node's live configuration. It holds the configuration behind one mutex and
// the senders of its change subscribers behind another; copies share both (a shared handle).
// Every reader of the running node's configuration goes through lock() or the IConfig
// operations; insert_json5 changes one key under "plugins/" and then tells every subscriber
// the key, after releasing the configuration's lock, so a subscriber may read the
// configuration while it handles the change.
// T has, found by argument-dependent lookup, live_insert_json5(T&, path, text) and
// live_get_json(const T&, path) (results whose errors format as their display text),
// live_queries_default_timeout(const T&) (optional milliseconds) and live_display(const T&)
// (the JSON text); those of ExpandedConfig are declared below. Not to be confused with
// sync::event::Notifier.
// Lock order: the configuration's mutex is never held while the subscribers' one is taken.
// Thread safety: every member may be called from any thread; a lock is poisoned when an
// exception escapes while it is held, and taking it then stops the process.
#pragma once

#include <qurel/config/iconfig.hpp>
#include <qurel/config/path_errors.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/mutex.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::config {

class ExpandedConfig;

// Path access on an expanded configuration for its live form. An insertion that would leave
// the id or the mode unset is refused ("an expanded configuration keeps its id and mode") and
// changes nothing.
std::expected<void, InsertionError> live_insert_json5(ExpandedConfig& config, std::string_view path,
                                                      std::string_view value_text);
std::expected<std::string, GetError> live_get_json(const ExpandedConfig& config, std::string_view path);
std::optional<std::uint64_t> live_queries_default_timeout(const ExpandedConfig& config);
std::string live_display(const ExpandedConfig& config);

// One changed key, shared by every subscriber it is sent to.
using ChangedKey = std::shared_ptr<const std::string>;

namespace detail {
struct KeyQueue;
}  // namespace detail

// The receiving end of a subscription: an unbounded queue of changed keys. Dropping it
// unsubscribes (the notifier forgets the sender at its next notification).
class KeyReceiver {
 public:
  explicit KeyReceiver(std::shared_ptr<detail::KeyQueue> queue) : queue_(std::move(queue)) {}

  // The oldest key not yet taken, or nothing at once.
  std::optional<ChangedKey> try_recv() const;
  // The same, waiting up to `timeout` for one.
  std::optional<ChangedKey> recv_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::KeyQueue> queue_;
};

// The notifier's end: holds the queue weakly.
class KeySender {
 public:
  explicit KeySender(std::weak_ptr<detail::KeyQueue> queue) : queue_(std::move(queue)) {}
  // False when the receiver is gone.
  bool send(const ChangedKey& key) const;

 private:
  std::weak_ptr<detail::KeyQueue> queue_;
};

// A new queue and its two ends.
std::pair<KeySender, KeyReceiver> make_key_channel();

inline constexpr std::string_view kNotifierConfigPoisoned = "acquiring Notifier's Config Mutex should not fail";
inline constexpr std::string_view kNotifierSubscribersPoisoned = "acquiring Notifier's subscribers Mutex should not fail";

template <class T>
class Notifier final : public IConfig {
  struct Inner {
    explicit Inner(T config) : config(std::move(config)) {}
    sync::Mutex<T> config;
    sync::Mutex<std::vector<KeySender>> subscribers;
  };

 public:
  using Guard = typename sync::Mutex<T>::Guard;

  explicit Notifier(T config) : inner_(std::make_shared<Inner>(std::move(config))) {}

  // The configuration, locked until the guard goes: read it, or change it in place (then
  // notify the keys changed, after dropping the guard).
  Guard lock() const { return inner_->config.lock(kNotifierConfigPoisoned); }

  // Sets `key` from JSON5 text, then notifies it. Errors: "Error inserting conf value {key} :
  // updating config is only supported for keys starting with `plugins/`"; the insertion's
  // error as text. Nobody is notified on error.
  QResult<void> insert_json5(std::string_view key, std::string_view value) override {
    if (!key.starts_with("plugins/")) {
      return std::unexpected(QERR(
          "Error inserting conf value {} : updating config is only supported for keys starting with `plugins/`", key));
    }
    {
      Guard config = lock();
      auto inserted = live_insert_json5(*config, key, value);
      if (!inserted) return std::unexpected(QERR("{}", inserted.error()));
    }
    notify(key);
    return {};
  }

  // Sends `key` to every subscriber in list order; the senders whose receiver is gone are
  // removed, the highest position first, each slot refilled by the list's last sender.
  void notify(std::string_view key) const {
    const ChangedKey shared = std::make_shared<const std::string>(key);
    auto subscribers = inner_->subscribers.lock(kNotifierSubscribersPoisoned);
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < subscribers->size(); ++i) {
      if (!(*subscribers)[i].send(shared)) gone.push_back(i);
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      if (*it + 1 != subscribers->size()) (*subscribers)[*it] = std::move(subscribers->back());
      subscribers->pop_back();
    }
  }

  // A new subscriber, told of every key notified from now on.
  KeyReceiver subscribe() const {
    auto [sender, receiver] = make_key_channel();
    inner_->subscribers.lock(kNotifierSubscribersPoisoned)->push_back(std::move(sender));
    return receiver;
  }

  // The number of senders held (those of dropped receivers until the next notification).
  std::size_t subscriber_count() const { return inner_->subscribers.lock(kNotifierSubscribersPoisoned)->size(); }

  // Error: the look-up's, as text ("NoMatchingKey").
  QResult<std::string> get(std::string_view path) const override {
    auto value = live_get_json(*lock(), path);
    if (!value) return std::unexpected(QERR("{}", value.error()));
    return std::move(*value);
  }
  std::uint64_t queries_default_timeout_ms() const override {
    return live_queries_default_timeout(*lock()).value_or(std::uint64_t{10000});
  }
  QResult<std::string> to_json() const override { return live_display(*lock()); }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace qurel::config
