// The lever broker: the pending slots of a mailbox, the log form of a lever, routing by track
// name, and the receiver's wait, driven step by step on an io_context of the test's thread.
#include <velko/network/levers.hpp>

#include <qurel/asio/asio.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace levers_test {
namespace {

namespace lv = velko::network::levers;
using velko::media_wire::WireMode;
using Levers = std::vector<lv::LeverCommand>;

TEST(PendingLevers, TakeGivesEachFilledSlotOnceInItsOrderWithTheNewestValue) {
  lv::PendingLevers pending;
  EXPECT_EQ(pending.take(), Levers{});
  // Merged in the variant's order, twice over for some, so that take's order shows.
  for (const lv::LeverCommand& lever :
       Levers{lv::RequestKeyframe{}, lv::SetWindow{8}, lv::SetRepairRate{0.5f}, lv::SetWireMode{WireMode::Reliable},
              lv::SetFps{30}, lv::SetIntraRefresh{true}, lv::SetGop{60}, lv::SetResolution{1280, 720},
              lv::SetBitrate{1000}, lv::RequestKeyframe{}, lv::SetBitrate{1500}, lv::SetWindow{16}}) {
    pending.merge(lever);
  }
  EXPECT_EQ(pending.take(),
            (Levers{lv::SetBitrate{1500}, lv::SetResolution{1280, 720}, lv::SetGop{60}, lv::SetIntraRefresh{true},
                    lv::SetFps{30}, lv::SetWireMode{WireMode::Reliable}, lv::SetRepairRate{0.5f}, lv::SetWindow{16},
                    lv::RequestKeyframe{}}));
  EXPECT_EQ(pending.take(), Levers{}) << "taking empties every slot, the keyframe flag included";
  pending.merge(lv::SetIntraRefresh{false});
  EXPECT_EQ(pending.take(), Levers{lv::SetIntraRefresh{false}}) << "false is a value, not an empty slot";
}

TEST(LeverCommand, LogForms) {
  struct Row {
    lv::LeverCommand lever;
    const char* text;
  };
  const std::vector<Row> rows = {
      {lv::SetBitrate{1500}, "SetBitrate(1500)"},
      {lv::RequestKeyframe{}, "RequestKeyframe"},
      {lv::SetResolution{1280, 720}, "SetResolution { width: 1280, height: 720 }"},
      {lv::SetGop{60}, "SetGop(60)"},
      {lv::SetIntraRefresh{true}, "SetIntraRefresh(true)"},
      {lv::SetFps{15}, "SetFps(15)"},
      {lv::SetWireMode{WireMode::Reliable}, "SetWireMode(Reliable)"},
      {lv::SetWireMode{WireMode::Datagram}, "SetWireMode(Datagram)"},
      {lv::SetRepairRate{0.25f}, "SetRepairRate(0.25)"},
      {lv::SetWindow{16}, "SetWindow(16)"},
  };
  for (const Row& row : rows) EXPECT_EQ(fmt::format("{}", row.lever), row.text);
}

TEST(VideoLeverBroker, RoutesByNameAndReachesOnlyTheLatestRegistration) {
  const auto broker = lv::VideoLeverBroker::create();
  EXPECT_EQ(broker->broadcast(lv::SetFps{10}), 0u);
  EXPECT_FALSE(broker->send("front", lv::SetFps{10}));
  EXPECT_EQ(broker->source_geometry("front"), std::nullopt);

  const auto front = broker->register_track("front");
  const auto rear = broker->register_track("rear");
  EXPECT_TRUE(broker->send("front", lv::SetBitrate{800}));
  EXPECT_FALSE(broker->send("side", lv::SetBitrate{900}));
  EXPECT_EQ(broker->broadcast(lv::RequestKeyframe{}), 2u);
  EXPECT_EQ(front->take(), (Levers{lv::SetBitrate{800}, lv::RequestKeyframe{}}));
  EXPECT_EQ(rear->take(), Levers{lv::RequestKeyframe{}});

  // A second registration under a name: a fresh mailbox; the first holder hears nothing more.
  front->merge(lv::SetGop{5});
  const auto again = broker->register_track("front");
  EXPECT_NE(again, front);
  EXPECT_EQ(again->take(), Levers{}) << "a fresh mailbox starts empty";
  EXPECT_EQ(broker->broadcast(lv::SetFps{20}), 2u);
  EXPECT_TRUE(broker->send("front", lv::SetWindow{4}));
  EXPECT_EQ(again->take(), (Levers{lv::SetFps{20}, lv::SetWindow{4}}));
  EXPECT_EQ(front->take(), Levers{lv::SetGop{5}}) << "only what it held before";
  EXPECT_EQ(broker->source_geometry("front"), std::nullopt);
}

// A receiver's recv() on `context`, with its outcome.
struct Pending {
  std::optional<Levers> levers;
  std::exception_ptr failure;
  qurel::asio::cancellation_signal cancel;

  void start(qurel::asio::io_context& context, const lv::LeverCommandReceiver& receiver) {
    qurel::asio::co_spawn(
        context, [this, receiver]() -> qurel::asio::awaitable<void> { levers = co_await receiver.recv(); },
        boost::asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) { failure = e; }));
  }
  bool aborted() const {
    if (!failure) return false;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      return e.code() == qurel::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
};

TEST(LeverCommandReceiver, WaitsForAMergeAndKeepsWhatIsPendingWhenCancelled) {
  qurel::asio::io_context context;
  // A parked wait holds no work of its own: without the guard poll() would stop the context.
  const auto work = boost::asio::make_work_guard(context);
  const auto broker = lv::VideoLeverBroker::create();
  const lv::LeverCommandReceiver receiver(broker->register_track("front"));

  // Something pending: at once.
  broker->send("front", lv::SetFps{12});
  Pending first;
  first.start(context, receiver);
  context.poll();
  EXPECT_EQ(first.levers, Levers{lv::SetFps{12}});

  // Nothing pending: parked until the next merge, then only what that merge left.
  Pending second;
  second.start(context, receiver);
  context.poll();
  EXPECT_EQ(second.levers, std::nullopt);
  broker->send("front", lv::SetBitrate{700});
  broker->send("front", lv::SetBitrate{750});
  context.poll();
  EXPECT_EQ(second.levers, Levers{lv::SetBitrate{750}});

  // A wait cancelled while parked loses nothing merged afterwards; the next recv has it.
  Pending third;
  third.start(context, receiver);
  context.poll();
  third.cancel.emit(qurel::asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(third.aborted());
  broker->send("front", lv::RequestKeyframe{});
  Pending fourth;
  fourth.start(context, receiver);
  context.poll();
  EXPECT_EQ(fourth.levers, Levers{lv::RequestKeyframe{}});
}

TEST(LeverCommandReceiver, WithoutAMailboxWaitsUntilCancelled) {
  qurel::asio::io_context context;
  const auto work = boost::asio::make_work_guard(context);
  Pending pending;
  pending.start(context, lv::LeverCommandReceiver{});
  context.poll();
  EXPECT_EQ(pending.levers, std::nullopt);
  EXPECT_FALSE(pending.failure);
  pending.cancel.emit(qurel::asio::cancellation_type::terminal);
  context.poll();
  EXPECT_TRUE(pending.aborted());
}

}  // namespace
}  // namespace levers_test
