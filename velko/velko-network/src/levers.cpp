#include <velko/network/levers.hpp>

#include <qurel/sync/event.hpp>

#include <fmt/format.h>

#include <type_traits>

namespace velko::network::levers {

void PendingLevers::merge(const LeverCommand& lever) {
  std::visit(
      [this](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, SetBitrate>) {
          bitrate = l.kbps;
        } else if constexpr (std::is_same_v<L, RequestKeyframe>) {
          keyframe_requested = true;
        } else if constexpr (std::is_same_v<L, SetResolution>) {
          resolution.emplace(l.width, l.height);
        } else if constexpr (std::is_same_v<L, SetGop>) {
          gop = l.frames;
        } else if constexpr (std::is_same_v<L, SetIntraRefresh>) {
          intra_refresh = l.enabled;
        } else if constexpr (std::is_same_v<L, SetFps>) {
          fps = l.fps;
        } else if constexpr (std::is_same_v<L, SetWireMode>) {
          wire_mode = l.mode;
        } else if constexpr (std::is_same_v<L, SetRepairRate>) {
          repair_rate = l.rate;
        } else {
          static_assert(std::is_same_v<L, SetWindow>);
          window = l.window;
        }
      },
      lever);
}

std::vector<LeverCommand> PendingLevers::take() {
  std::vector<LeverCommand> out;
  out.reserve(std::variant_size_v<LeverCommand>);
  if (bitrate) out.emplace_back(SetBitrate{*bitrate});
  if (resolution) out.emplace_back(SetResolution{resolution->first, resolution->second});
  if (gop) out.emplace_back(SetGop{*gop});
  if (intra_refresh) out.emplace_back(SetIntraRefresh{*intra_refresh});
  if (fps) out.emplace_back(SetFps{*fps});
  if (wire_mode) out.emplace_back(SetWireMode{*wire_mode});
  if (repair_rate) out.emplace_back(SetRepairRate{*repair_rate});
  if (window) out.emplace_back(SetWindow{*window});
  if (keyframe_requested) out.emplace_back(RequestKeyframe{});
  *this = PendingLevers{};
  return out;
}

// The mailbox keeps both ends, so the event never closes while the mailbox lives.
struct LeverMailbox::Wakeup {
  Wakeup() : Wakeup(qurel::sync::event::make()) {}
  explicit Wakeup(std::pair<qurel::sync::event::Notifier, qurel::sync::event::Waiter> ends)
      : notifier(std::move(ends.first)), waiter(std::move(ends.second)) {}

  qurel::sync::event::Notifier notifier;
  qurel::sync::event::Waiter waiter;
};

LeverMailbox::LeverMailbox() : wakeup_(std::make_unique<Wakeup>()) {}
LeverMailbox::~LeverMailbox() = default;

void LeverMailbox::merge(const LeverCommand& lever) {
  pending_.lock("a lever mailbox is never poisoned: merging cannot throw")->merge(lever);
  // The only error is a closed event, which cannot happen while the mailbox holds both ends.
  (void)wakeup_->notifier.notify();
}

std::vector<LeverCommand> LeverMailbox::take() {
  return pending_.lock("a lever mailbox is never poisoned: merging cannot throw")->take();
}

boost::asio::awaitable<std::vector<LeverCommand>> LeverMailbox::recv() {
  for (;;) {
    std::vector<LeverCommand> levers = take();
    if (!levers.empty()) co_return levers;
    // A merge between the take and this wait left its permit, so the wait returns at once.
    (void)co_await wakeup_->waiter.wait_async();
  }
}

boost::asio::awaitable<std::vector<LeverCommand>> LeverCommandReceiver::recv() const {
  if (mailbox_) co_return co_await mailbox_->recv();
  // No broker: park until cancelled.
  auto [notifier, waiter] = qurel::sync::event::make();
  for (;;) (void)co_await waiter.wait_async();
}

std::shared_ptr<VideoLeverBroker> VideoLeverBroker::create() {
  return std::shared_ptr<VideoLeverBroker>(new VideoLeverBroker());
}

std::shared_ptr<LeverMailbox> VideoLeverBroker::register_track(std::string name) {
  auto mailbox = std::make_shared<LeverMailbox>();
  auto table = mailboxes_.lock();
  (*table)[std::move(name)] = mailbox;
  return mailbox;
}

bool VideoLeverBroker::send(std::string_view name, const LeverCommand& lever) {
  auto table = mailboxes_.lock();
  const auto it = table->find(name);
  if (it == table->end()) return false;
  it->second->merge(lever);
  return true;
}

std::size_t VideoLeverBroker::broadcast(const LeverCommand& lever) {
  auto table = mailboxes_.lock();
  for (const auto& [name, mailbox] : *table) mailbox->merge(lever);
  return table->size();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> VideoLeverBroker::source_geometry(std::string_view name) const {
  auto table = geometry_.lock();
  const auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace velko::network::levers

fmt::format_context::iterator fmt::formatter<velko::network::levers::LeverCommand>::format(
    const velko::network::levers::LeverCommand& lever, fmt::format_context& ctx) const {
  namespace lv = velko::network::levers;
  return std::visit(
      [&ctx](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, lv::SetBitrate>) {
          return fmt::format_to(ctx.out(), "SetBitrate({})", l.kbps);
        } else if constexpr (std::is_same_v<L, lv::RequestKeyframe>) {
          return fmt::format_to(ctx.out(), "RequestKeyframe");
        } else if constexpr (std::is_same_v<L, lv::SetResolution>) {
          return fmt::format_to(ctx.out(), "SetResolution {{ width: {}, height: {} }}", l.width, l.height);
        } else if constexpr (std::is_same_v<L, lv::SetGop>) {
          return fmt::format_to(ctx.out(), "SetGop({})", l.frames);
        } else if constexpr (std::is_same_v<L, lv::SetIntraRefresh>) {
          return fmt::format_to(ctx.out(), "SetIntraRefresh({})", l.enabled);
        } else if constexpr (std::is_same_v<L, lv::SetFps>) {
          return fmt::format_to(ctx.out(), "SetFps({})", l.fps);
        } else if constexpr (std::is_same_v<L, lv::SetWireMode>) {
          return fmt::format_to(ctx.out(), "SetWireMode({})", l.mode);
        } else if constexpr (std::is_same_v<L, lv::SetRepairRate>) {
          return fmt::format_to(ctx.out(), "SetRepairRate({})", l.rate);
        } else {
          static_assert(std::is_same_v<L, lv::SetWindow>);
          return fmt::format_to(ctx.out(), "SetWindow({})", l.window);
        }
      },
      lever);
}
