#include <velko/network/internal/state_entities.hpp>
#include <velko/network/state.hpp>

#include <velko/core/json_write.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/sync/interval.hpp>
#include <qurel/sync/tick_or_item.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace velko::network::state {

namespace detail::state {

constexpr std::string_view kLog = "velko_network::state";

using Bytes = std::vector<std::uint8_t>;

class SessionEntities final : public internal::StateEntities {
 public:
  qurel::QResult<qurel::Publisher> declare_publisher(const qurel::Session& session,
                                                     std::string_view key) const override {
    return session.declare_publisher(qurel::KeyExpr::try_from(key)).wait();
  }
  qurel::QResult<qurel::Queryable> declare_queryable(const qurel::Session& session,
                                                     std::string_view key) const override {
    return session.declare_queryable(qurel::KeyExpr::try_from(key)).complete(true).wait();
  }
};

// What one task owns.
struct StateTask {
  std::shared_ptr<const internal::StateEntities> entities;
  qurel::Session session;
  std::string key;
  Bytes document;
  std::optional<core::E2eCipher> cipher;

  // What one publication or reply carries: the document sealed afresh, or a copy of it.
  core::Result<Bytes> payload() const {
    if (!cipher) return document;
    return cipher->seal(key, document);
  }

  // Replies with the document; the query is dropped on return, which finishes it.
  void answer(qurel::Query query) const {
    core::Result<Bytes> sealed = payload();
    if (!sealed) {
      QLOG(warn, kLog, "Failed to encrypt state query reply for {}: {}", key, sealed.error());
      return;
    }
    if (auto replied = query.reply(qurel::KeyExpr::try_from(key), qurel::QBytes(std::move(*sealed))).wait(); !replied) {
      QLOG(debug, kLog, "Failed to reply to state query for {}: {}", key, replied.error());
    }
  }

  // Nothing when the declaration was refused (logged).
  std::optional<qurel::Publisher> declare_publisher() const {
    qurel::QResult<qurel::Publisher> publisher = entities->declare_publisher(session, key);
    if (!publisher) {
      QLOG(warn, kLog, "Failed to declare state publisher for {}: {}", key, publisher.error());
      return std::nullopt;
    }
    return std::move(*publisher);
  }

  // Nothing when a declaration was refused (logged).
  std::optional<qurel::Queryable> declare_queryable() const {
    qurel::QResult<qurel::Queryable> queryable = entities->declare_queryable(session, key);
    if (!queryable) {
      QLOG(warn, kLog, "Failed to declare state queryable for {}: {}", key, queryable.error());
      return std::nullopt;
    }
    return std::move(*queryable);
  }
};

// The FIFO of a queryable declared with the default handler.
qurel::FifoChannelHandler<qurel::Query> queries_of(const qurel::Queryable& queryable) {
  QUREL_ASSERT(queryable.handler().has_value(), "a state queryable is declared with a FIFO handler");
  return *queryable.handler();
}

// Locals are destroyed in reverse order on every way out (an abort included): the queryable
// is undeclared before the publisher.
boost::asio::awaitable<void> one_shot(StateTask task) {
  std::optional<qurel::Publisher> publisher = task.declare_publisher();
  if (!publisher) co_return;
  if (core::Result<Bytes> payload = task.payload(); !payload) {
    QLOG(warn, kLog, "Failed to encrypt state for {}: {}", task.key, payload.error());
  } else {
    // A lost one-shot publication is made up for by the queries it serves.
    (void)publisher->put(qurel::QBytes(std::move(*payload))).wait();
  }
  std::optional<qurel::Queryable> queryable = task.declare_queryable();
  if (!queryable) co_return;
  const qurel::FifoChannelHandler<qurel::Query> queries = queries_of(*queryable);
  for (;;) {
    // The only error is the channel closed: the queryable went with the session.
    qurel::QResult<qurel::Query> query = co_await queries.recv_async();
    if (!query) co_return;
    task.answer(std::move(*query));
  }
}

boost::asio::awaitable<void> periodic(StateTask task, std::chrono::steady_clock::duration period) {
  std::optional<qurel::Publisher> publisher = task.declare_publisher();
  if (!publisher) co_return;
  std::optional<qurel::Queryable> queryable = task.declare_queryable();
  if (!queryable) co_return;
  const qurel::FifoChannelHandler<qurel::Query> queries = queries_of(*queryable);
  qurel::sync::Interval interval(co_await boost::asio::this_coro::executor, period, qurel::sync::MissedTick::skip);
  // A tick and a query ready together: the tick first, the query kept for the next turn.
  qurel::sync::TickOrItem events(interval, [&queries] { return queries.recv_async(); });
  using Events = decltype(events);
  for (;;) {
    Events::Event event = co_await events.next();
    if (auto* query = std::get_if<Events::Item>(&event)) {
      if (!*query) co_return;
      task.answer(std::move(**query));
      continue;
    }
    core::Result<Bytes> payload = task.payload();
    if (!payload) {
      QLOG(warn, kLog, "Failed to encrypt periodic state for {}: {}", task.key, payload.error());
      continue;
    }
    if (auto put = publisher->put(qurel::QBytes(std::move(*payload))).wait(); !put) {
      QLOG(debug, kLog, "Failed to publish periodic state for {}: {}", task.key, put.error());
    }
  }
}

// The compact text of `value`, or no bytes when it cannot be written.
Bytes document_of(std::string_view key, const nlohmann::json& value) {
  auto text = core::json::write(value);
  if (!text) {
    QLOG(warn, kLog, "Failed to serialize state for {}: {}", key, text.error().text);
    return {};
  }
  return Bytes(text->begin(), text->end());
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace detail::state

using namespace detail::state;

namespace internal {

std::shared_ptr<const StateEntities> session_entities() {
  static const auto entities = std::make_shared<const SessionEntities>();
  return entities;
}

core::SpawnHandle spawn_bytes_state(std::shared_ptr<const StateEntities> entities,
                                    const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                    std::string key, std::vector<std::uint8_t> bytes,
                                    std::optional<core::E2eCipher> cipher) {
  return core::spawn_logged(
      executor, one_shot(StateTask{std::move(entities), session, std::move(key), std::move(bytes), std::move(cipher)}));
}

core::SpawnHandle spawn_periodic_bytes_state(std::shared_ptr<const StateEntities> entities,
                                             const boost::asio::any_io_executor& executor,
                                             const qurel::Session& session, std::string key,
                                             std::vector<std::uint8_t> bytes,
                                             std::chrono::steady_clock::duration period,
                                             std::optional<core::E2eCipher> cipher) {
  return core::spawn_logged(
      executor,
      periodic(StateTask{std::move(entities), session, std::move(key), std::move(bytes), std::move(cipher)}, period));
}

}  // namespace internal

core::SpawnHandle spawn_bytes_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                    std::string key, std::vector<std::uint8_t> bytes,
                                    std::optional<core::E2eCipher> cipher) {
  return internal::spawn_bytes_state(internal::session_entities(), executor, session, std::move(key), std::move(bytes),
                                     std::move(cipher));
}

core::SpawnHandle spawn_json_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                   std::string key, const nlohmann::json& value,
                                   std::optional<core::E2eCipher> cipher) {
  Bytes document = document_of(key, value);
  return spawn_bytes_state(executor, session, std::move(key), std::move(document), std::move(cipher));
}

core::SpawnHandle spawn_periodic_json_state(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                            std::string key, const nlohmann::json& value,
                                            std::chrono::steady_clock::duration period,
                                            std::optional<core::E2eCipher> cipher) {
  Bytes document = document_of(key, value);
  return internal::spawn_periodic_bytes_state(internal::session_entities(), executor, session, std::move(key),
                                              std::move(document), period, std::move(cipher));
}

core::SpawnHandle spawn_robot_capabilities_state(const boost::asio::any_io_executor& executor,
                                                 const qurel::Session& session, std::string_view org,
                                                 std::string_view robot, std::span<const CapabilityTrack> tracks,
                                                 std::optional<core::E2eCipher> cipher) {
  return spawn_periodic_json_state(executor, session, fmt::format("velko/{}/{}/capabilities", org, robot),
                                   capabilities_document(robot, tracks), CAPABILITIES_PERIOD, std::move(cipher));
}

nlohmann::json capabilities_document(std::string_view robot, std::span<const CapabilityTrack> tracks) {
  nlohmann::json document;
  document["features"] = {{"camera_calibration_query", true}, {"camera_caps_query", true},
                          {"heartbeat_transport_health", true}, {"lidar_calibration_query", true},
                          {"lidar_config_query", true},        {"track_meta_query", true}};
  document["robot"] = robot;
  nlohmann::json& entries = document["tracks"] = nlohmann::json::array();
  for (const CapabilityTrack& track : tracks) {
    entries.push_back({{"depth_for", or_null(track.depth_for)},
                       {"encoder", track.encoder},
                       {"has_extrinsics", track.has_extrinsics},
                       {"has_intrinsics", track.has_intrinsics},
                       {"lidar",
                        {{"enabled", track.source_type == "lidar_pcd"},
                         {"fps", or_null(track.lidar_fps)},
                         {"has_beam_altitudes", track.has_lidar_beam_altitudes},
                         {"height", or_null(track.lidar_height)},
                         {"range_bits", or_null(track.lidar_range_bits)},
                         {"sensor", or_null(track.lidar_sensor)},
                         {"width", or_null(track.lidar_width)}}},
                       {"name", track.name},
                       {"source_type", track.source_type},
                       {"stereo", track.stereo}});
  }
  document["version"] = 1;
  return document;
}

}  // namespace velko::network::state
