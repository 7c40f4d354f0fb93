#include <qurel/api/handlers/callback.hpp>
#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/api/sync_group.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

// An item type whose message is not the item itself, as a received sample's is.
struct Reading {
  std::string text;
};
struct ReadingMessage {
  int value;
};
template <>
struct qurel::CallbackParameter<Reading> {
  using Message = ReadingMessage;
  static Reading from_message(Message& message) { return Reading{std::to_string(message.value)}; }
};

namespace {

using namespace std::chrono_literals;
using qurel::Callback;
using qurel::Dropper;
using qurel::SyncGroup;

TEST(Callback, AFunctionObjectReceivesItemsAndMessagesThroughTheItemTypesMapping) {
  std::vector<std::string> got;
  auto [callback, nothing] = qurel::into_handler<Reading>([&](Reading r) { got.push_back(r.text); });
  static_assert(std::is_same_v<decltype(nothing), std::monostate>);
  callback.call(Reading{"direct"});
  ReadingMessage message{42};
  callback.call_with_message(message);
  EXPECT_EQ(got, (std::vector<std::string>{"direct", "42"}));

  // A FIFO channel's sending callback builds its items the same way.
  auto [fifo, handler] = qurel::into_handler<Reading>(qurel::FifoChannel{});
  fifo.call_with_message(message);
  EXPECT_EQ(handler.try_recv()->value().text, "42");
}

TEST(Callback, WhatTheApplicationsCallbackThrowsIsLoggedNotPropagated) {
  qurel::log::CaptureSink capture;
  auto callback = Callback<int>::from([](int) { throw std::runtime_error("bad input"); });
  EXPECT_NO_THROW(callback.call(1));
  EXPECT_TRUE(capture.contains("error=bad input"));
}

TEST(Callback, TheDropperRunsOnceWhenTheLastCopyGoes) {
  int runs = 0;
  auto callback = Callback<int>::from([](int) {});
  callback.set_drop_notifier(std::make_shared<Dropper>([&] { ++runs; }));
  {
    auto copy = callback;
    auto another = copy;
    { auto gone = std::move(callback); }
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

// Blocks on group.wait() in another thread.
std::future<void> wait_in_thread(const SyncGroup& group) {
  return std::async(std::launch::async, [group] { group.wait(); });
}

TEST(SyncGroup, WaitReturnsOnlyAfterEveryNotifierIsDroppedAndThenStaysClosed) {
  SyncGroup group;
  auto first = group.notifier();
  auto second = group.notifier();
  ASSERT_TRUE(first && second);
  auto waited = wait_in_thread(group);
  first.reset();
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  second.reset();
  EXPECT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(group.notifier().has_value());
  group.wait();  // a closed group completes at once
  // The wait holds the group itself: the handle it was asked from may be gone before it starts.
  auto pending = SyncGroup(group).wait_async();
  qurel::runtime::block_in_place(qurel::runtime::QRuntime::App, std::move(pending));
}

TEST(SyncGroup, RegisteredCallbacksHoldBothTheSessionAndTheEntityGroupOpen) {
  SyncGroup session_group;
  SyncGroup entity_group;
  auto [callback, handler] = qurel::into_handler<int>(qurel::FifoChannel{});
  qurel::register_callback_drop_notifier(session_group, entity_group.notifier(), callback);
  auto delivery = callback;  // a delivery in progress works on its own copy
  { auto gone = std::move(callback); }
  auto session_waited = wait_in_thread(session_group);
  auto entity_waited = wait_in_thread(entity_group);
  EXPECT_EQ(entity_waited.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(delivery); }
  EXPECT_EQ(entity_waited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(session_waited.wait_for(20s), std::future_status::ready);

  // Registered on a closed session group, the callback holds only its entity's notifier.
  SyncGroup late_entity;
  auto [late, late_handler] = qurel::into_handler<int>(qurel::FifoChannel{});
  qurel::register_callback_drop_notifier(session_group, late_entity.notifier(), late);
  auto late_waited = wait_in_thread(late_entity);
  EXPECT_EQ(late_waited.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(late); }
  EXPECT_EQ(late_waited.wait_for(20s), std::future_status::ready);
}

}  // namespace
