#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/message/qos_type.hpp>
#include <qurel/message/wire_expr.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace qurel::protocol;
using namespace qurel::message;

TEST(WireExpr, EmptyIsReceiverButIsEmptyIgnoresTheMapping) {
  EXPECT_EQ(WireExpr::empty(), WireExpr(0, "", Mapping::Receiver));
  EXPECT_TRUE(WireExpr(0, "", Mapping::Sender).is_empty());
  EXPECT_TRUE(WireExpr::empty().is_empty());
  EXPECT_NE(WireExpr(0, "", Mapping::Sender), WireExpr::empty());
  EXPECT_FALSE(WireExpr(1, "", Mapping::Receiver).is_empty());
  EXPECT_FALSE(WireExpr(0, "a", Mapping::Receiver).is_empty());
}

TEST(WireExpr, BorrowedSuffixBecomesOwnedOnRequest) {
  std::string key = "robot/1/camera";
  WireExpr borrowed = WireExpr::borrowed(4, std::string_view(key).substr(7), Mapping::Sender);
  WireExpr owned = borrowed.to_owned();
  EXPECT_TRUE(borrowed.is_borrowed());
  EXPECT_FALSE(owned.is_borrowed());
  EXPECT_EQ(owned, borrowed);
  key = "xxxxxxxxxxxxxx";  // the owned copy does not see the caller's text change
  EXPECT_EQ(owned.suffix(), "/camera");
  EXPECT_EQ(owned.scope(), 4);
  EXPECT_EQ(owned.mapping(), Mapping::Sender);
  // Copies of an owned expression own their text too.
  WireExpr copy = owned;
  owned = WireExpr::from_key("other");
  EXPECT_EQ(copy.suffix(), "/camera");
  EXPECT_EQ(owned.with_suffix("x/y"), WireExpr(0, "x/y", Mapping::Receiver));
}

// A suffix set from text is held in place up to kInlineSuffix bytes, in a string beyond:
// either way it reads back whole at every length the copy treats apart, after any earlier
// kind of suffix, and from the expression's own suffix.
TEST(WireExpr, SuffixSetFromTextReadsBackAtEveryLength) {
  std::string text;
  for (int i = 0; i < 60; ++i) text.push_back(static_cast<char>('A' + i));
  const std::string long_key(80, 'z');
  for (const std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 45, 46, 47, 60}) {
    SCOPED_TRACE(n);
    const std::string_view want = std::string_view(text).substr(0, n);
    const WireExpr before[] = {WireExpr(), WireExpr(5, long_key, Mapping::Sender), WireExpr::from_key("a/b"),
                               WireExpr::borrowed(1, long_key, Mapping::Receiver)};
    for (WireExpr we : before) {
      we.set_suffix(want);
      EXPECT_EQ(we.suffix(), want);
      EXPECT_FALSE(we.is_borrowed());
      EXPECT_FALSE(we.is_viewed());
      const WireExpr copy = we;
      EXPECT_EQ(copy.suffix(), want);
      // From its own bytes, shifted by one.
      if (n > 0) {
        we.set_suffix(we.suffix().substr(1));
        EXPECT_EQ(we.suffix(), want.substr(1));
      }
    }
  }
}

TEST(WireExpr, DisplayAndKeyText) {
  EXPECT_EQ(fmt::format("{}", WireExpr::from_key("a/b")), "0:a/b");
  EXPECT_EQ(fmt::format("{}", WireExpr(3, "/c", Mapping::Sender)), "3:S:/c");
  EXPECT_EQ(fmt::format("{}", Mapping::Receiver), "Receiver");
  EXPECT_EQ(WireExpr::from_key("a/b").key_text(), "a/b");
  EXPECT_EQ(WireExpr(3, "/c", Mapping::Sender).key_text(), "<encoded_expr>");
}

TEST(QoSType, AccessorsAndSettersWorkOnTheirOwnBits) {
  struct Row {
    std::uint8_t byte;
    Priority priority;
    CongestionControl cc;
    bool express;
  };
  const Row rows[] = {{0x05, Priority::Data, CongestionControl::Drop, false},
                      {0x08, Priority::Control, CongestionControl::Block, false},
                      {0x19, Priority::RealTime, CongestionControl::Block, true},
                      {0x27, Priority::Background, CongestionControl::BlockFirst, false},
                      {0x34, Priority::DataHigh, CongestionControl::BlockFirst, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.byte);
    const QoSType q(row.byte);
    EXPECT_EQ(q.priority(), row.priority);
    EXPECT_EQ(q.congestion_control(), row.cc);
    EXPECT_EQ(q.is_express(), row.express);
    EXPECT_EQ(QoSType(row.priority, row.cc, row.express), q);
  }
  QoSType q(0x3F);  // every bit set: Block wins over BlockFirst
  EXPECT_EQ(q.congestion_control(), CongestionControl::Block);
  q.set_congestion_control(CongestionControl::Drop);
  EXPECT_EQ(q.as_u8(), 0x17);
  q.set_priority(Priority::Control);
  EXPECT_EQ(q.as_u8(), 0x10);
  q.set_express(false);
  q.set_congestion_control(CongestionControl::BlockFirst);
  EXPECT_EQ(q.as_u8(), 0x20);
  EXPECT_EQ(QoSType().as_u8(), 0x05);
}

TEST(InterestOptions, KeepOnlyTheFiveOptionBitsAndFormatThem) {
  const InterestOptions o(0xFF);
  EXPECT_EQ(o.as_u8(), 0x8F);
  EXPECT_EQ(o, InterestOptions::all() | InterestOptions::aggregate());
  const InterestOptions kt = InterestOptions::keyexprs() | InterestOptions::tokens();
  EXPECT_EQ(fmt::format("{}", kt), "KT");
  EXPECT_EQ(fmt::format("{:?}", kt), "K:Y S:N Q:N T:Y A:N");
  EXPECT_EQ(fmt::format("{}", InterestOptions()), "");
  EXPECT_EQ(fmt::format("{}", InterestMode::CurrentFuture), "CurrentFuture");
}

TEST(NetworkMessage, OamBodyCanBeTakenOut) {
  Oam oam{kOamLinkStateId, QoSType::declare(), std::nullopt, qurel::buffers::QBuf::copy_of(std::vector<std::uint8_t>{1, 2})};
  OamBody body = oam.take_body();
  EXPECT_EQ(std::get<qurel::buffers::QBuf>(body).len(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(oam.body));
}

}  // namespace
