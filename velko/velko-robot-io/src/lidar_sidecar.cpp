#include <velko/robot_io/lidar_sidecar.hpp>

#include <velko/core/json_write.hpp>
#include <velko/core/spawn_logged.hpp>
#include <velko/media_wire/big_endian.hpp>
#include <velko/rt/fair_select.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace velko::robot_io::lidar_sidecar {

namespace detail::lidar_sidecar {

constexpr const char* kTarget = "velko_network::lidar_sidecar";
constexpr std::size_t kMaskHeader = 26;

// The bytes to send: `plain`, sealed for `key` when a cipher is given.
core::Result<std::vector<std::uint8_t>> maybe_sealed(const std::optional<core::E2eCipher>& cipher, std::string_view key,
                                                     std::span<const std::uint8_t> plain) {
  if (!cipher) return std::vector<std::uint8_t>(plain.begin(), plain.end());
  return cipher->seal(key, plain);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The publishers and the queryable of one sidecar, and its cached calibration.
struct Sidecar {
  std::string calib_key;
  std::string mask_key;
  std::optional<core::E2eCipher> cipher;
  qurel::Publisher calib;
  qurel::Publisher mask;
  std::optional<std::string> cached;  // the latest calibration that encoded, plain

  void on_calibration(const media_types::CalibrationPayload& payload) {
    auto json = encode_calibration(payload);
    if (!json) {
      QLOG(warn, kTarget, "lidar_sidecar: calib encode failed: {}", json.error().text);
      return;
    }
    // The query answer is the latest calibration, whatever becomes of its publication.
    cached = *json;
    auto sealed = maybe_sealed(cipher, calib_key, bytes_of(*json));
    if (!sealed) {
      QLOG(warn, kTarget, "lidar_sidecar: calib encryption failed: {}", sealed.error());
      return;
    }
    if (auto put = calib.put(qurel::QBytes(std::move(*sealed))).wait(); !put) {
      QLOG(warn, kTarget, "lidar_sidecar: calib put failed: {}", put.error().to_string());
    }
  }

  void on_mask(const media_types::LidarMaskMessage& m) {
    const std::vector<std::uint8_t> packet = encode_mask_packet(m.frame_seq, m.capture_us, m.width, m.height, m.format,
                                                                m.mask);
    auto sealed = maybe_sealed(cipher, mask_key, packet);
    if (!sealed) {
      QLOG(warn, kTarget, "lidar_sidecar: mask encryption failed: {}", sealed.error());
      return;
    }
    if (auto put = mask.put(qurel::QBytes(std::move(*sealed))).wait(); !put) {
      QLOG(debug, kTarget, "lidar_sidecar: mask put failed: {}", put.error().to_string());
    }
  }

  // Without a calibration the query is released unanswered: the querier sees it end empty.
  void on_query(const qurel::Query& query) const {
    if (!cached) return;
    auto sealed = maybe_sealed(cipher, calib_key, bytes_of(*cached));
    if (!sealed) {
      QLOG(warn, kTarget, "lidar_sidecar: calib query encryption failed: {}", sealed.error());
      return;
    }
    if (auto reply = query.reply(qurel::KeyExpr::try_from(calib_key), qurel::QBytes(std::move(*sealed))).wait();
        !reply) {
      QLOG(debug, kTarget, "lidar_sidecar: calib query reply failed: {}", reply.error().to_string());
    }
  }
};

}  // namespace detail::lidar_sidecar

using namespace detail::lidar_sidecar;

std::string calib_key(std::string_view org, std::string_view robot, std::string_view track) {
  return fmt::format("velko/{}/{}/lidar/{}/calib", org, robot, track);
}

std::string mask_key(std::string_view org, std::string_view robot, std::string_view track) {
  return fmt::format("velko/{}/{}/lidar/{}/mask", org, robot, track);
}

media_types::LidarSidecarChannel spawn(const qurel::Session& session, std::string_view org, std::string_view robot,
                                       std::string_view track, std::optional<core::E2eCipher> cipher) {
  auto [channel, receiver] = media_types::make_lidar_sidecar_channel();
  rt::Runtime* runtime = rt::current();
  QUREL_ASSERT(runtime != nullptr, "the lidar sidecar is spawned from a thread that runs a runtime");
  // A strand: the fair select's waits run as coroutines of their own, which must not run
  // beside each other on the runtime's several workers.
  core::spawn_logged(boost::asio::make_strand(runtime->executor()), run_publisher(session, std::string(org), std::string(robot),
                                                        std::string(track), std::move(cipher), std::move(receiver)));
  return channel;
}

qurel::asio::awaitable<void> run_publisher(qurel::Session session, std::string org, std::string robot,
                                           std::string track, std::optional<core::E2eCipher> cipher,
                                           media_types::LidarSidecarReceiver receiver) {
  const std::string calib = calib_key(org, robot, track);
  const std::string mask = mask_key(org, robot, track);
  auto calib_publisher = session.declare_publisher(qurel::KeyExpr::try_from(calib)).wait();
  if (!calib_publisher) {
    QLOG(warn, kTarget, "lidar_sidecar: failed to declare calib publisher on {}: {}", calib,
         calib_publisher.error().to_string());
    co_return;
  }
  auto mask_publisher = session.declare_publisher(qurel::KeyExpr::try_from(mask))
                            .with_reliability(qurel::protocol::Reliability::BestEffort)
                            .wait();
  if (!mask_publisher) {
    QLOG(warn, kTarget, "lidar_sidecar: failed to declare mask publisher on {}: {}", mask,
         mask_publisher.error().to_string());
    co_return;
  }
  auto queryable = session.declare_queryable(qurel::KeyExpr::try_from(calib)).complete(true).wait();
  if (!queryable) {
    QLOG(warn, kTarget, "lidar_sidecar: failed to declare calib queryable on {}: {}", calib,
         queryable.error().to_string());
    co_return;
  }
  Sidecar sidecar{.calib_key = calib,
                  .mask_key = mask,
                  .cipher = std::move(cipher),
                  .calib = std::move(*calib_publisher),
                  .mask = std::move(*mask_publisher),
                  .cached = std::nullopt};
  qurel::FifoChannelHandler<qurel::Query> queries = *queryable->handler();

  // A pending message always goes before a pending query.
  rt::ItemBranch<media_types::LidarSidecarReceiver> messages_branch(receiver);
  rt::ItemBranch<qurel::FifoChannelHandler<qurel::Query>> queries_branch(queries);
  rt::FairSelect select({messages_branch, queries_branch}, rt::FairSelect::Order::biased);
  for (;;) {
    const std::optional<std::size_t> served = co_await select.next();
    if (!served) break;
    if (*served == 0) {
      auto message = messages_branch.take();
      if (!message) break;  // every sender gone
      if (auto* calibration = std::get_if<std::unique_ptr<media_types::CalibrationPayload>>(&*message)) {
        if (*calibration) sidecar.on_calibration(**calibration);
      } else {
        sidecar.on_mask(std::get<media_types::LidarMaskMessage>(*message));
      }
    } else {
      auto query = queries_branch.take();
      if (!query) break;  // the session closed
      sidecar.on_query(*query);
    }
  }
  // Leaving undeclares the queryable and both publishers and closes the channel.
  (void)std::move(*queryable).undeclare();
}

std::expected<std::string, core::JsonError> encode_calibration(const media_types::CalibrationPayload& c) {
  using core::json::f32;
  nlohmann::ordered_json doc;
  doc["version"] = c.version;
  doc["track"] = c.track;
  doc["sensor"] = c.sensor ? nlohmann::ordered_json(*c.sensor) : nlohmann::ordered_json(nullptr);
  doc["width"] = c.width;
  doc["height"] = c.height;
  doc["azimuth_min"] = f32(c.azimuth_min);
  doc["azimuth_max"] = f32(c.azimuth_max);
  doc["range_scale"] = f32(c.range_scale);
  doc["range_bias"] = f32(c.range_bias);
  doc["range_codec"] = c.range_codec;
  nlohmann::ordered_json altitudes = nlohmann::ordered_json::array();
  for (const float a : c.beam_altitudes) altitudes.push_back(f32(a));
  doc["beam_altitudes"] = std::move(altitudes);
  if (c.extrinsics) {
    doc["extrinsics"] = nlohmann::ordered_json(*c.extrinsics);
  } else {
    doc["extrinsics"] = nullptr;
  }
  return core::json::write(doc);
}

std::vector<std::uint8_t> encode_mask_packet(std::uint64_t frame_seq, std::uint64_t capture_us, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t format, std::span<const std::byte> mask) {
  std::vector<std::uint8_t> packet(kMaskHeader + mask.size());
  const std::span<std::byte> out = std::as_writable_bytes(std::span(packet));
  out[0] = std::byte{1};
  media_wire::write_be(out.subspan(1, 8), frame_seq);
  media_wire::write_be(out.subspan(9, 8), capture_us);
  media_wire::write_be(out.subspan(17, 2), static_cast<std::uint16_t>(width));
  media_wire::write_be(out.subspan(19, 2), static_cast<std::uint16_t>(height));
  out[21] = static_cast<std::byte>(format);
  media_wire::write_be(out.subspan(22, 4), static_cast<std::uint32_t>(mask.size()));
  std::copy(mask.begin(), mask.end(), out.begin() + kMaskHeader);
  return packet;
}

}  // namespace velko::robot_io::lidar_sidecar
