#include "config_test_util.hpp"

#include <qurel/config/sections/transport_link.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace transport_link_test {
namespace {

using namespace qurel::config;
using namespace qurel::config::testing;
using qurel::protocol::Bits;

constexpr std::string_view kDefaultSize =
    R"({"control":2,"real_time":2,"interactive_high":2,"interactive_low":2,"data_high":2,"data":2,"data_low":2,"background":2})";
constexpr std::string_view kDefaultCongestion =
    R"({"drop":{"wait_before_drop":1000,"max_wait_before_drop_fragments":50000},"block":{"wait_before_close":5000000}})";

// Swaps the processor count for one test.
class ProcessorCount {
 public:
  explicit ProcessorCount(long n) {
    current = n;
    previous_ = set_processor_count_source([] { return current; });
  }
  ~ProcessorCount() { set_processor_count_source(previous_); }
  ProcessorCount(const ProcessorCount&) = delete;
  ProcessorCount& operator=(const ProcessorCount&) = delete;

 private:
  static inline long current = 1;
  ProcessorCountSource previous_;
};

TEST(LinkTxConf, DefaultsWriteTheirTextsInDeclarationOrder) {
  ProcessorCount cpus(4);
  LinkTxConf tx;
  EXPECT_EQ(write_text(tx),
            std::string(R"({"sequence_number_resolution":"32bit","lease":10000,"keep_alive":4,"batch_size":65535,"queue":{"size":)") +
                std::string(kDefaultSize) + R"(,"congestion_control":)" + std::string(kDefaultCongestion) +
                R"(,"batching":{"enabled":true,"time_limit":1},"allocation":{"mode":"lazy"}},"threads":1})");
  EXPECT_EQ(lookup(tx, "queue/size"), kDefaultSize);
  EXPECT_EQ(lookup(tx, "queue/congestion_control"), kDefaultCongestion);
  EXPECT_EQ(lookup(tx, "queue/batching"), R"({"enabled":true,"time_limit":1})");
  EXPECT_EQ(lookup(tx, "sequence_number_resolution"), "\"32bit\"");
  EXPECT_EQ(lookup(tx, "queue/allocation/mode"), "\"lazy\"");
  EXPECT_EQ(write_text(LinkRxConf{}), R"({"buffer_size":65535,"best_effort_reorder_window":0,"max_message_size":1073741824})");

  EXPECT_EQ(debug_string(LinkRxConf{}),
            "LinkRxConf { buffer_size: 65535, best_effort_reorder_window: 0, max_message_size: 1073741824 }");
  EXPECT_EQ(debug_string(QueueSizeConf{}),
            "QueueSizeConf { control: 2, real_time: 2, interactive_high: 2, interactive_low: 2, data_high: 2, data: 2, "
            "data_low: 2, background: 2 }");
  EXPECT_EQ(debug_string(tx),
            "LinkTxConf { sequence_number_resolution: U32, lease: 10000, keep_alive: 4, batch_size: 65535, queue: "
            "QueueConf { size: " + debug_string(QueueSizeConf{}) +
                ", congestion_control: CongestionControlConf { drop: CongestionControlDropConf { wait_before_drop: 1000, "
                "max_wait_before_drop_fragments: 50000 }, block: CongestionControlBlockConf { wait_before_close: 5000000 } "
                "}, batching: BatchingConf { enabled: true, time_limit: 1 }, allocation: QueueAllocConf { mode: Lazy } }, "
                "threads: 1 }");

  // The value tree sorts members by name.
  EXPECT_EQ(to_value(tx.queue).dump(), R"({"allocation":{"mode":"lazy"},"batching":{"enabled":true,"time_limit":1},)"
                                       R"("congestion_control":{"block":{"wait_before_close":5000000},)"
                                       R"("drop":{"max_wait_before_drop_fragments":50000,"wait_before_drop":1000}},)"
                                       R"("size":{"background":2,"control":2,"data":2,"data_high":2,"data_low":2,)"
                                       R"("interactive_high":2,"interactive_low":2,"real_time":2}})");
}

TEST(LinkTxConf, DefaultThreadCountFollowsTheProcessorCount) {
  const std::vector<std::pair<long, std::uint64_t>> table = {{-1, 1}, {0, 1}, {1, 1}, {4, 1}, {5, 2},
                                                             {8, 2},  {9, 3}, {16, 4}};
  for (auto [cpus, threads] : table) {
    ProcessorCount count(cpus);
    EXPECT_EQ(LinkTxConf{}.threads, threads) << cpus << " processors";
    // A missing `threads` key takes the count anew.
    EXPECT_EQ(read_ok<LinkTxConf>("{lease: 1}").threads, threads) << cpus << " processors";
  }
}

TEST(LinkTxConf, NumbersAreCutAndClampedToTheirTypes) {
  struct Case {
    std::string text;
    LinkTxConf expected;
  };
  auto with = [](auto change) {
    LinkTxConf c;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"{batch_size: 70000}", with([](LinkTxConf& c) { c.batch_size = 65535; })},
      {"{batch_size: -1}", with([](LinkTxConf& c) { c.batch_size = 0; })},
      {"{batch_size: 1.9}", with([](LinkTxConf& c) { c.batch_size = 1; })},
      {"{lease: 2.5e3, keep_alive: 0}", with([](LinkTxConf& c) { c.lease = 2500, c.keep_alive = 0; })},
      {"{queue: {congestion_control: {drop: {wait_before_drop: Infinity}}}}",
       with([](LinkTxConf& c) { c.queue.congestion_control.drop.wait_before_drop = std::numeric_limits<std::int64_t>::max(); })},
      {"{queue: {congestion_control: {drop: {wait_before_drop: -1, max_wait_before_drop_fragments: NaN}}}}",
       with([](LinkTxConf& c) {
         c.queue.congestion_control.drop.wait_before_drop = -1;
         c.queue.congestion_control.drop.max_wait_before_drop_fragments = 0;
       })},
      {"{queue: {congestion_control: {block: {wait_before_close: 2.9}}}}",
       with([](LinkTxConf& c) { c.queue.congestion_control.block.wait_before_close = 2; })},
      {"['16bit', 5000]", with([](LinkTxConf& c) { c.sequence_number_resolution = Bits::U16, c.lease = 5000; })},
      // The reader stores what path insertion refuses: the tree's validation judges it.
      {"{sequence_number_resolution: '64bit', queue: {size: {control: 0}}}", with([](LinkTxConf& c) {
         c.sequence_number_resolution = Bits::U64;
         c.queue.size.control = 0;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<LinkTxConf>(c.text), c.expected) << c.text;
}

TEST(LinkTxConf, ReadingRefusalsNameTheValueAndTheExpectedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{sequence_number_resolution: '32'}", "unknown variant `32`, expected one of `8bit`, `16bit`, `32bit`, `64bit`"},
      {"{sequence_number_resolution: 32}", "invalid type: integer `32`, expected either '8bit', '16bit', '32bit', '64bit'."},
      {"{sequence_number_resolution: '32BIT'}", "unknown variant `32BIT`, expected one of `8bit`, `16bit`, `32bit`, `64bit`"},
      {"{leases: 1}", "unknown field `leases`, expected one of `sequence_number_resolution`, `lease`, `keep_alive`, "
                      "`batch_size`, `queue`, `threads`"},
      {"{lease: 1, lease: 'x'}", "duplicate field `lease`"},
      {"{lease: '1000'}", "error parsing number"},
      {"{queue: null}", "invalid type: unit value, expected struct QueueConf"},
      {"{queue: {size: 5}}", "invalid type: integer `5`, expected struct QueueSizeConf"},
      {"{queue: {size: {priority: 1}}}", "unknown field `priority`, expected one of `control`, `real_time`, "
                                         "`interactive_high`, `interactive_low`, `data_high`, `data`, `data_low`, `background`"},
      {"{queue: {size: {data: '2'}}}", "error parsing number"},
      {"{queue: {batching: {}, batching: {}}}", "duplicate field `batching`"},
      {"{queue: {batching: {enabled: 1}}}", "invalid type: integer `1`, expected a boolean"},
      {"{queue: {congestion_control: {drop: {wait: 1}}}}",
       "unknown field `wait`, expected `wait_before_drop` or `max_wait_before_drop_fragments`"},
      {"{queue: {congestion_control: {block: {}, block: {}}}}", "duplicate field `block`"},
      {"{queue: {allocation: {mode: 'INIT'}}}", "unknown variant `INIT`, expected `init` or `lazy`"},
      {"{queue: {allocation: {modes: 'init'}}}", "unknown field `modes`, expected `mode`"},
      {"{queue: {allocation: {mode: {}}}}", "expected a nonempty object"},
      {"{queue: {allocation: {mode: 1}}}", "expected a string or an object"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome<LinkTxConf>(text), message) << text;

  auto at = read_record_text<LinkTxConf>("{\n  sequence_number_resolution: 32}");
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().position(), (Position{2, 31}));
}

TEST(QueueConf, ShortFormsTakeDefaultsAndExtraElementsAreIgnored) {
  QueueConf expected;
  EXPECT_EQ(read_ok<QueueConf>("{}"), expected);
  EXPECT_EQ(read_ok<QueueConf>("[]"), expected);

  expected.size.control = 1;
  expected.size.real_time = 3;
  EXPECT_EQ(read_ok<QueueConf>("{size: [1, 3]}"), expected);
  EXPECT_EQ(read_ok<QueueConf>("[[1, 3], {}, [], {}]"), expected);
  expected.size.background = 9;
  EXPECT_EQ(read_ok<QueueConf>("{size: [1, 3, 2, 2, 2, 2, 2, 9, 99]}"), expected);

  QueueConf batching;
  batching.batching = {false, 10};
  EXPECT_EQ(read_ok<QueueConf>("{batching: [false, 10]}"), batching);
  batching.batching.time_limit = 1;
  EXPECT_EQ(read_ok<QueueConf>("{batching: {enabled: false}}"), batching);

  QueueConf cc;
  cc.congestion_control.drop = {10, 20};
  EXPECT_EQ(read_ok<QueueConf>("{congestion_control: [[10, 20, 30]]}"), cc);
  cc.congestion_control.drop = {};
  cc.congestion_control.block.wait_before_close = 7;
  EXPECT_EQ(read_ok<QueueConf>("{congestion_control: [[], [7]]}"), cc);

  for (const char* init : {"{allocation: ['init']}", "{allocation: {mode: {init: null}}}", "{allocation: {mode: {init: 5, x: 1}}}"}) {
    EXPECT_EQ(read_ok<QueueConf>(init).allocation.mode, QueueAllocMode::Init) << init;
  }
}

TEST(QueueConf, SetSizeStoresAllEightOrNone) {
  QueueConf q;
  q.size.control = 8;
  QueueSizeConf next;
  next.data = 16;
  next.background = 1;
  auto previous = q.set_size(next);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->control, 8u);
  EXPECT_EQ(q.size, next);

  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{17}}) {
    QueueSizeConf refused;
    refused.interactive_low = bad;
    auto r = q.set_size(refused);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(q.size, next) << bad;
  }
}

TEST(LinkTxConf, GuardedKeysAreRefusedOnEveryInsertionRoad) {
  LinkTxConf tx;
  tx.queue.size.control = 8;
  tx.sequence_number_resolution = Bits::U16;
  const LinkTxConf before = tx;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"queue/size", "{control: 0}"},
      {"queue/size", "{data: 17}"},
      {"queue/size", "[2, 2, 2, -3]"},
      {"queue/size/data", "17"},
      {"queue/size/control", "0"},
      {"queue/size/", "{background: 100}"},
      {"queue", "{size: {data: 0}}"},
      {"queue", "[[16, 16, 0]]"},
  };
  for (const auto& [path, value] : refused) {
    EXPECT_EQ(insert_outcome(tx, path, value), "Predicate rejected value for size") << path << " " << value;
    EXPECT_EQ(tx, before) << path << " " << value;
  }
  EXPECT_EQ(insert_outcome(tx, "sequence_number_resolution", "'64bit'"),
            "Predicate rejected value for sequence_number_resolution");
  EXPECT_EQ(lookup(tx, "sequence_number_resolution"), "\"16bit\"");
  EXPECT_EQ(tx, before);

  // Sizes 1 and 16 are the bounds that pass.
  EXPECT_EQ(insert_outcome(tx, "queue/size", "{control: 1, data: 16}"), "ok");
  EXPECT_EQ(tx.queue.size.control, 1u);
  EXPECT_EQ(tx.queue.size.data, 16u);
  EXPECT_EQ(tx.queue.size.real_time, 2u);
  EXPECT_EQ(insert_outcome(tx, "queue/size/data", "2.9"), "ok");
  EXPECT_EQ(tx.queue.size.data, 2u);
  EXPECT_EQ(insert_outcome(tx, "sequence_number_resolution", "'8bit'"), "ok");
  EXPECT_EQ(tx.sequence_number_resolution, Bits::U8);
}

TEST(LinkTxConf, PathInsertReplacesWholeChildrenOrSingleLeaves) {
  LinkTxConf tx;
  tx.queue.congestion_control.drop.max_wait_before_drop_fragments = 70000;
  tx.queue.batching.time_limit = 9;

  EXPECT_EQ(insert_outcome(tx, "queue/congestion_control/drop/wait_before_drop", "5"), "ok");
  EXPECT_EQ(tx.queue.congestion_control.drop.max_wait_before_drop_fragments, 70000);
  EXPECT_EQ(insert_outcome(tx, "queue/congestion_control/drop/", "{wait_before_drop: 5}"), "ok");
  EXPECT_EQ(tx.queue.congestion_control.drop, (CongestionControlDropConf{5, 50000}));

  EXPECT_EQ(insert_outcome(tx, "queue/batching/enabled", "false"), "ok");
  EXPECT_EQ(tx.queue.batching, (BatchingConf{false, 9}));
  EXPECT_EQ(insert_outcome(tx, "//queue//batching", "{enabled: false}"), "ok");
  EXPECT_EQ(tx.queue.batching, (BatchingConf{false, 1}));

  EXPECT_EQ(insert_outcome(tx, "queue/allocation/mode", "'init'"), "ok");
  EXPECT_EQ(lookup(tx, "queue/allocation/mode"), "\"init\"");
  EXPECT_EQ(insert_outcome(tx, "queue/congestion_control/block/wait_before_close", "-1"), "ok");
  EXPECT_EQ(lookup(tx, "queue/congestion_control/block/wait_before_close"), "-1");

  const LinkTxConf before = tx;
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"", "unknown key"},
      {"/", "unknown key"},
      {"lease/x", "unknown key"},
      {"leases", "unknown key"},
      {"queue/allocation/mode/x", "unknown key"},
      {"queue/congestion_control/drop/other", "unknown key"},
      {"queue/congestion_control/fragments", "unknown key"},
      {"queue/size/other", "unknown key"},
      {"queue/size/data/x", "unknown key"},
      {"lease", "error parsing number"},
  };
  for (const auto& [path, message] : failing) {
    EXPECT_EQ(insert_outcome(tx, path, "'x'"), message) << path;
    EXPECT_EQ(tx, before) << path;
  }
  for (const char* path : {"", "/", "lease/x", "queue/size/other", "queue/allocation/mode/x"}) {
    EXPECT_EQ(lookup(tx, path), "NoMatchingKey") << path;
  }
}

}  // namespace

namespace {

TEST(TransportLinkConf, DefaultsAndReceiveSettings) {
  TransportLinkConf link = read_ok<TransportLinkConf>("{}");
  EXPECT_EQ(link, TransportLinkConf{});
  EXPECT_FALSE(link.protocols.has_value());
  EXPECT_EQ(link.tls, TLSConf{});
  EXPECT_EQ(lookup(link, "rx"), R"({"buffer_size":65535,"best_effort_reorder_window":0,"max_message_size":1073741824})");
  EXPECT_EQ(lookup(link, "protocols"), "null");
  EXPECT_EQ(read_ok<TransportLinkConf>("{protocols: null}"), TransportLinkConf{});
  EXPECT_EQ(read_ok<TransportLinkConf>("{rx: []}").rx, LinkRxConf{});
  EXPECT_EQ(read_ok<TransportLinkConf>("{rx: [131072]}").rx, (LinkRxConf{131072, 0, 1073741824}));
  EXPECT_EQ(read_ok<TransportLinkConf>("{rx: {buffer_size: -1, max_message_size: 2.5}}").rx, (LinkRxConf{0, 0, 2}));

  // Any names are kept, in order, repeats and unknown ones included.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"[]", "[]"}, {"['TCP']", R"(["TCP"])"}, {"['serial']", R"(["serial"])"}, {"['tcp', 'quic', 'tcp']", R"(["tcp","quic","tcp"])"}};
  for (const auto& [list, json] : lists) {
    auto l = read_ok<TransportLinkConf>("{protocols: " + list + "}");
    ASSERT_TRUE(l.protocols.has_value()) << list;
    EXPECT_EQ(lookup(l, "protocols"), json) << list;
  }
  auto l = read_ok<TransportLinkConf>("[['tcp', 'quic']]");
  EXPECT_EQ(l.protocols, (std::vector<std::string>{"tcp", "quic"}));
  EXPECT_EQ(lookup(l, "protocols"), R"(["tcp","quic"])");
  EXPECT_EQ(debug_string(l).rfind(R"(TransportLinkConf { protocols: Some(["tcp", "quic"]), tx: LinkTxConf {)", 0), 0u);
}

TEST(TransportLinkConf, ReadingRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{protocols: 'tcp'}", "invalid type: string \"tcp\", expected a sequence"},
      {"{protocols: [1]}", "invalid type: integer `1`, expected a string"},
      {"{udp: {}}", "unknown field `udp`, expected one of `protocols`, `tx`, `rx`, `tls`, `tcp`, `unixpipe`"},
      {"{rx: {buffer: 1}}", "unknown field `buffer`, expected one of `buffer_size`, `best_effort_reorder_window`, `max_message_size`"},
      {"{tx: null}", "invalid type: unit value, expected struct LinkTxConf"},
      {"{tls: null}", "invalid type: unit value, expected struct TLSConf"},
      {"{rx: {max_message_size: '1'}}", "error parsing number"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_outcome<TransportLinkConf>(text), message) << text;
}

TEST(TransportLinkConf, PathAccess) {
  TransportLinkConf link;
  link.rx.buffer_size = 1;
  link.rx.best_effort_reorder_window = 2;
  EXPECT_EQ(insert_outcome(link, "rx/max_message_size", "1024"), "ok");
  EXPECT_EQ(link.rx, (LinkRxConf{1, 2, 1024}));
  EXPECT_EQ(insert_outcome(link, "rx", "{max_message_size: 1024}"), "ok");
  EXPECT_EQ(link.rx, (LinkRxConf{65535, 0, 1024}));
  EXPECT_EQ(insert_outcome(link, "protocols", "['quic']"), "ok");
  EXPECT_EQ(lookup(link, "protocols"), R"(["quic"])");
  EXPECT_EQ(insert_outcome(link, "tcp/so_sndbuf", "65536"), "ok");
  EXPECT_EQ(lookup(link, "tcp"), R"({"so_sndbuf":65536,"so_rcvbuf":null})");
  EXPECT_EQ(insert_outcome(link, "tx/lease", "5000"), "ok");
  EXPECT_EQ(lookup(link, "tx/lease"), "5000");

  // The link's JSON forms leave the TLS secrets out.
  EXPECT_EQ(insert_outcome(link, "tls/connect_private_key_base64", "'c2VjcmV0'"), "ok");
  EXPECT_EQ(write_text(link).find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(to_value(link).dump().find("c2VjcmV0"), std::string::npos);

  const TransportLinkConf before = link;
  struct Failing {
    std::string path, value, message;
  };
  const std::vector<Failing> failing = {
      {"protocols/0", "['tcp']", "unknown key"},
      {"rx/buffer_size/x", "1", "unknown key"},
      {"udp", "{}", "unknown key"},
      {"protocols", "'tcp'", "invalid type: string \"tcp\", expected a sequence"},
      // Whole replacement of `tx` is checked like the guarded keys themselves.
      {"tx", "{sequence_number_resolution: '64bit'}", "Predicate rejected value for sequence_number_resolution"},
      {"/tx/", "{queue: {size: {background: 17}}}", "Predicate rejected value for size"},
  };
  for (const auto& f : failing) {
    EXPECT_EQ(insert_outcome(link, f.path, f.value), f.message) << f.path;
    EXPECT_EQ(link, before) << f.path;
  }
  EXPECT_EQ(lookup(link, "protocols/0"), "NoMatchingKey");
}

}  // namespace
}  // namespace transport_link_test
