// What the publishers' tests share: a MediaSessionPair (the robot's transmission queue made
// roomy, see roomy()), a track runtime, the operator's subscriber of the track's video key, and
// publishers of the operator's own with their matching listeners.
#pragma once

#include "video_receiving_end.hpp"

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velko::media::test {

// The robot's transmission queue for real-time messages holds 16 batches and lets a droppable
// message wait 50 ms for one (the defaults: 2 batches, 1 ms), so that a frame's burst of
// datagrams is not cut short by a busy test machine: what is lost is what the test loses.
inline media_testing::MediaSessionPairOptions roomy(media_testing::MediaSessionPairOptions options = {}) {
  options.settings.emplace_back("transport/link/tx/queue/size/real_time", "16");
  options.settings.emplace_back("transport/link/tx/queue/congestion_control/drop/wait_before_drop", "50000");
  return options;
}

class PublisherTest : public ::testing::Test {
 protected:
  // Opens the pair and subscribes the operator to "velko/org/robot/video/{track}".
  void open_pair(const std::string& track, media_testing::MediaSessionPairOptions options = {}) {
    pair_.emplace(roomy(std::move(options)));
    track_ = track;
    key_ = "velko/org/robot/video/" + track;
    video_.emplace(pair_->operator_side()
                       .declare_subscriber(qurel::KeyExpr::try_from(key_))
                       .with(qurel::FifoChannel{16384})
                       .wait()
                       .value());
  }
  // Runs `make` (a creation) on a thread of the track's runtime.
  template <class Make>
  auto on_runtime(Make make) {
    using R = decltype(make());
    return runtime_->block_on([&]() -> qurel::asio::awaitable<R> { co_return make(); }());
  }
  std::optional<Message> next(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return next_message(*video_, patience);
  }
  // A publisher of the operator's, with its matching listener.
  std::pair<qurel::Publisher, qurel::MatchingListener> operator_publisher(const std::string& key) {
    auto publisher = pair_->operator_side().declare_publisher(qurel::KeyExpr::try_from(key)).wait().value();
    auto listener = publisher.matching_listener().wait().value();
    return {std::move(publisher), std::move(listener)};
  }

  // Declared first: the runtime goes last, after the publishers were shut down.
  std::unique_ptr<rt::Runtime> runtime_ = std::move(rt::Runtime::multi_thread("track-test", 2).value());
  std::optional<media_testing::MediaSessionPair> pair_;
  std::string track_;
  std::string key_;
  std::optional<qurel::Subscriber> video_;
};

}  // namespace velko::media::test
