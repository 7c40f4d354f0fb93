// Helpers of the subscriber and publication tests: a recording callback of samples, a
// subscriber and a publisher declared on a key, and two nodes connected over TCP loopback.
#pragma once

#include <qurel/api/publisher.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_inner.hpp"

namespace qurel::test {

// Samples a callback received, with the thread (id and name) each came on.
class Samples {
 public:
  Callback<Sample> callback() {
    return Callback<Sample>::from([this](Sample s) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      samples_.push_back(std::move(s));
      thread_ids_.push_back(std::this_thread::get_id());
      thread_names_.emplace_back(name);
      changed_.notify_all();
    });
  }
  // The samples once there are at least `n` (or what there is after 20 s).
  std::vector<Sample> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return samples_.size() >= n; });
    return samples_;
  }
  std::vector<Sample> get() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<std::thread::id> thread_ids() {
    std::lock_guard lock(mutex_);
    return thread_ids_;
  }
  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sample> samples_;
  std::vector<std::thread::id> thread_ids_;
  std::vector<std::string> thread_names_;
};

inline Subscriber subscribe(const Session& s, std::string_view key, Samples& to, Locality origin = Locality::Any) {
  QResult<Subscriber> sub =
      s.declare_subscriber(KeyExpr::try_from(key)).allowed_origin(origin).callback(to.callback()).wait();
  EXPECT_TRUE(sub.has_value()) << sub.error();
  return std::move(sub).value();
}

inline Publisher declare(const Session& s, std::string_view key, Locality destination = Locality::Any) {
  QResult<Publisher> p = s.declare_publisher(KeyExpr::try_from(key)).allowed_destination(destination).wait();
  EXPECT_TRUE(p.has_value()) << p.error();
  return std::move(p).value();
}

// A fake runtime whose configuration holds the publication QoS rules `rules` (JSON5 list).
inline std::shared_ptr<api::testing::FakeRuntime> runtime_with_qos(std::string_view rules) {
  QResult<config::Config> c = config::Config::from_json5(fmt::format("{{qos: {{publication: {}}}}}", rules));
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::make_shared<api::testing::FakeRuntime>(*c);
}

inline config::Config loopback_peer_config() {
  return config::Config::from_json5(
             "{mode: 'peer', scouting: {multicast: {enabled: false}}, transport: {shared_memory: {enabled: false}}}")
      .value();
}

// A node listening on loopback, then `before_connect` on it, then a second node connected to it.
// Either may be absent when opening failed (the test has failed then).
struct TwoNodes {
  std::optional<Session> listening;
  std::optional<Session> connecting;
};

template <class F>
TwoNodes open_two_nodes(F before_connect) {
  TwoNodes nodes;
  auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
  QResult<Session> a =
      open(loopback_peer_config(), [endpoint](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
        auto locator =
            co_await net::runtime::manager(rt).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value());
        if (!locator) co_return std::unexpected(std::move(locator.error()));
        *endpoint = locator->to_endpoint();
        co_return QResult<void>{};
      });
  EXPECT_TRUE(a.has_value()) << a.error();
  if (!a) return nodes;
  nodes.listening.emplace(std::move(*a));
  before_connect(*nodes.listening);
  QResult<Session> b = open(loopback_peer_config(), [to = endpoint->value()](const net::runtime::Runtime& rt)
                                                        -> asio::awaitable<QResult<void>> {
    auto opened = co_await net::runtime::manager(rt).open_transport_unicast(to);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return QResult<void>{};
  });
  EXPECT_TRUE(b.has_value()) << b.error();
  if (b) nodes.connecting.emplace(std::move(*b));
  return nodes;
}

// Waits until the routing of `session` sees an entity of `kind` of another session on `key`.
// False after 20 s.
inline bool wait_for_remote(const Session& session, const KeyExpr& key, net::runtime::MatchingStatusType kind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (SessionAccess::runtime(session)
            ->matching_status_remote(key.as_keyexpr(), Locality::Any, kind, SessionAccess::face_id(session))
            .matching) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// Waits until the routing of `publisher` sees a subscriber of another session on `key`.
inline bool wait_for_remote_subscriber(const Session& publisher, const KeyExpr& key) {
  return wait_for_remote(publisher, key, net::runtime::MatchingStatusType::subscribers());
}

}  // namespace qurel::test
