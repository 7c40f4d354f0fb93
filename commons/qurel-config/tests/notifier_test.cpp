// The live configuration: changes under "plugins/" only, notifications after the change,
// forgetting dropped subscribers, and the IConfig reads.
#include <qurel/config/config.hpp>
#include <qurel/config/notifier.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qurel::config {
namespace {

using namespace std::chrono_literals;

Notifier<ExpandedConfig> notifier(std::string_view json5 = "{mode: 'peer', id: 'aa', plugins: {p: {x: 1}}}") {
  return Notifier<ExpandedConfig>(Config::from_json5(json5).value().expanded());
}

std::optional<std::string> next(const KeyReceiver& r, std::chrono::milliseconds wait = 0ms) {
  std::optional<ChangedKey> key = r.recv_for(wait);
  if (!key) return std::nullopt;
  return **key;
}

TEST(Notifier, AChangeUnderPluginsReachesEverySubscriberAfterItIsVisible) {
  Notifier<ExpandedConfig> live = notifier();
  const KeyReceiver first = live.subscribe();
  const KeyReceiver second = live.subscribe();
  // A subscriber that reads the value when told: it sees the new one.
  std::future<std::string> seen = std::async(std::launch::async, [&] {
    if (!next(first, 10s)) return std::string("no key");
    return live.get("plugins/p/x").value_or("read failed");
  });
  ASSERT_TRUE(live.insert_json5("plugins/p/x", "2").has_value());
  EXPECT_EQ(seen.get(), "2");
  EXPECT_EQ(next(second), "plugins/p/x");
  EXPECT_EQ(next(second), std::nullopt);
  // A copy is a handle on the same configuration.
  const Notifier<ExpandedConfig> copy = live;
  EXPECT_EQ(copy.get("plugins/p/x").value(), "2");
}

TEST(Notifier, RefusedChangesNotifyNobody) {
  const struct {
    std::string name, key, value, error;
  } rows[] = {
      {"a root key", "mode", "'router'",
       "Error inserting conf value mode : updating config is only supported for keys starting with `plugins/`"},
      {"a key beside plugins", "plugins_loading/enabled", "true",
       "Error inserting conf value plugins_loading/enabled : updating config is only supported for keys starting "
       "with `plugins/`"},
      {"a value that does not read", "plugins/p/x", "{", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Notifier<ExpandedConfig> live = notifier();
    const KeyReceiver subscriber = live.subscribe();
    const QResult<void> inserted = live.insert_json5(row.key, row.value);
    ASSERT_FALSE(inserted.has_value());
    if (!row.error.empty()) {
      EXPECT_EQ(inserted.error().message(), row.error);
    }
    EXPECT_EQ(next(subscriber), std::nullopt);
    EXPECT_EQ(live.get("plugins/p/x").value(), "1");
    EXPECT_EQ(live.lock()->mode(), protocol::WhatAmI::Peer);
  }
}

TEST(Notifier, DroppedSubscribersAreForgottenAtTheNextNotification) {
  Notifier<ExpandedConfig> live = notifier();
  std::optional<KeyReceiver> a = live.subscribe();
  const KeyReceiver b = live.subscribe();
  std::optional<KeyReceiver> c = live.subscribe();
  const KeyReceiver d = live.subscribe();
  a.reset();
  c.reset();
  EXPECT_EQ(live.subscriber_count(), 4u);
  live.notify("plugins/p");
  EXPECT_EQ(live.subscriber_count(), 2u);
  EXPECT_EQ(next(b), "plugins/p");
  EXPECT_EQ(next(d), "plugins/p");
  live.notify("plugins/q");
  EXPECT_EQ(next(b), "plugins/q");
  EXPECT_EQ(next(d), "plugins/q");
}

TEST(Notifier, ReadsThroughTheConfigurationInterface) {
  const GenericConfig plain = std::make_shared<Notifier<ExpandedConfig>>(notifier());
  EXPECT_EQ(plain->queries_default_timeout_ms(), 10000u);
  EXPECT_EQ(plain->get("no/such/key").error().message(), "NoMatchingKey");
  EXPECT_EQ(plain->get("mode").value(), "\"peer\"");
  EXPECT_EQ(plain->to_json().value(), notifier().lock()->config().display());
  const GenericConfig timed =
      std::make_shared<Notifier<ExpandedConfig>>(notifier("{id: 'aa', queries_default_timeout: 2500}"));
  EXPECT_EQ(timed->queries_default_timeout_ms(), 2500u);
}

TEST(Notifier, AnExpandedConfigurationKeepsItsIdAndMode) {
  Notifier<ExpandedConfig> live = notifier();
  const auto refused = live_insert_json5(*live.lock(), "mode", "null");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()), "Str(\"an expanded configuration keeps its id and mode\")");
  EXPECT_EQ(live.lock()->mode(), protocol::WhatAmI::Peer);
}

}  // namespace
}  // namespace qurel::config
