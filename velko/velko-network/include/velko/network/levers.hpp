// Levers: the encoder and sender adjustments the adaptation sends to each video track, and the
// broker that routes them by track name.
//  - LeverCommand: one lever, a plain value (its log form "SetBitrate(1500)", "RequestKeyframe",
//    "SetResolution { width: 1280, height: 720 }", "SetWireMode(Reliable)").
//  - PendingLevers: one slot per lever kind. Merging overwrites the slot (the newest value
//    wins; keyframe requests collapse into one), so a mailbox never grows whatever the rate,
//    and merging is constant-time and allocation-free.
//  - LeverMailbox: the pending slots under a mutex plus a wake-up event that keeps one permit
//    when nobody waits, shared between the broker and one track worker.
//  - LeverCommandReceiver: the track worker's end; recv() waits until something is pending.
//  - VideoLeverBroker: one per robot, a table of mailboxes by track name and a table of source
//    sizes, each under its own mutex. Lock order: the mailbox table, then one mailbox; a
//    broadcast holds the table across all its merges; the geometry table is taken alone.
// Re-registering a name replaces the mailbox in the table: the old holder keeps its mailbox
// but nothing reaches it again. Mailboxes are never removed.
// Thread safety: the broker, mailboxes and receivers may be used from any thread.
#pragma once

#include <velko/media_wire/wire_mode.hpp>

#include <qurel/sync/mutex.hpp>

#include <boost/asio/awaitable.hpp>
#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velko::network::levers {

struct SetBitrate {
  std::uint32_t kbps = 0;
  friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
struct RequestKeyframe {
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
struct SetResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SetResolution&, const SetResolution&) = default;
};
struct SetGop {
  std::uint32_t frames = 0;
  friend bool operator==(const SetGop&, const SetGop&) = default;
};
struct SetIntraRefresh {
  bool enabled = false;
  friend bool operator==(const SetIntraRefresh&, const SetIntraRefresh&) = default;
};
struct SetFps {
  std::uint32_t fps = 0;
  friend bool operator==(const SetFps&, const SetFps&) = default;
};
struct SetWireMode {
  media_wire::WireMode mode = media_wire::WireMode::Datagram;
  friend bool operator==(const SetWireMode&, const SetWireMode&) = default;
};
// Repair packets per source packet.
struct SetRepairRate {
  float rate = 0;
  friend bool operator==(const SetRepairRate&, const SetRepairRate&) = default;
};
struct SetWindow {
  std::uint16_t window = 0;
  friend bool operator==(const SetWindow&, const SetWindow&) = default;
};

using LeverCommand = std::variant<SetBitrate, RequestKeyframe, SetResolution, SetGop, SetIntraRefresh, SetFps,
                                  SetWireMode, SetRepairRate, SetWindow>;

// The pending levers of one mailbox, all empty at creation.
struct PendingLevers {
  std::optional<std::uint32_t> bitrate{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution{};
  std::optional<std::uint32_t> gop{};
  std::optional<std::uint32_t> fps{};
  std::optional<float> repair_rate{};
  std::optional<std::uint16_t> window{};
  bool keyframe_requested = false;
  std::optional<bool> intra_refresh{};
  std::optional<media_wire::WireMode> wire_mode{};

  // Overwrites the lever's slot (RequestKeyframe sets the flag).
  void merge(const LeverCommand& lever);
  // Every filled slot as a lever, emptying it, in the order SetBitrate, SetResolution, SetGop,
  // SetIntraRefresh, SetFps, SetWireMode, SetRepairRate, SetWindow, RequestKeyframe; empty when
  // nothing is pending. One allocation (room for nine).
  std::vector<LeverCommand> take();
};

class LeverMailbox {
 public:
  LeverMailbox();
  ~LeverMailbox();
  LeverMailbox(const LeverMailbox&) = delete;
  LeverMailbox& operator=(const LeverMailbox&) = delete;

  // Merges `lever` and wakes the receiver once.
  void merge(const LeverCommand& lever);
  // What is pending, emptied (PendingLevers::take under the mailbox's lock).
  std::vector<LeverCommand> take();
  // The next non-empty take: at once when something is pending, else after the next merge.
  // Cancellation: throws operation_aborted at the wait; nothing pending is lost.
  boost::asio::awaitable<std::vector<LeverCommand>> recv();

 private:
  struct Wakeup;
  qurel::sync::Mutex<PendingLevers> pending_;
  std::unique_ptr<Wakeup> wakeup_;
};

// A track worker's end of its mailbox (none when the track has no broker).
class LeverCommandReceiver {
 public:
  LeverCommandReceiver() = default;
  explicit LeverCommandReceiver(std::shared_ptr<LeverMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

  // The next levers (see LeverMailbox::recv); without a mailbox it never completes, until
  // cancelled (operation_aborted).
  boost::asio::awaitable<std::vector<LeverCommand>> recv() const;
  const std::shared_ptr<LeverMailbox>& mailbox() const { return mailbox_; }

 private:
  std::shared_ptr<LeverMailbox> mailbox_;
};

class VideoLeverBroker {
 public:
  // A broker with both tables empty.
  static std::shared_ptr<VideoLeverBroker> create();

  // A fresh empty mailbox stored under `name`, replacing any earlier one.
  std::shared_ptr<LeverMailbox> register_track(std::string name);
  // Merges `lever` into the mailbox of `name`; false (and nothing else) when none is registered.
  bool send(std::string_view name, const LeverCommand& lever);
  // Merges `lever` into every mailbox; how many it reached.
  std::size_t broadcast(const LeverCommand& lever);
  // The source size recorded for `name`, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_geometry(std::string_view name) const;

 private:
  VideoLeverBroker() = default;

  qurel::sync::Mutex<std::map<std::string, std::shared_ptr<LeverMailbox>, std::less<>>> mailboxes_;
  mutable qurel::sync::Mutex<std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>> geometry_;
};

}  // namespace velko::network::levers

template <>
struct fmt::formatter<velko::network::levers::LeverCommand> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const velko::network::levers::LeverCommand& lever,
                                       fmt::format_context& ctx) const;
};
