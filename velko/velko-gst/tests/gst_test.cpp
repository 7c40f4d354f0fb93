// The helper layer against real GStreamer elements and pipelines.
#include <velko/gst/app_sink.hpp>
#include <velko/gst/buffer_map.hpp>
#include <velko/gst/bus.hpp>
#include <velko/gst/caps.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>
#include <velko/gst/pipeline.hpp>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace vg = velko::gst;

// Counts how often the context that owns it is released.
struct ReleaseCounter {
  explicit ReleaseCounter(std::atomic<int>& released) : released_(released) {}
  ~ReleaseCounter() { released_.fetch_add(1); }
  std::atomic<int>& released_;
};

class Gst : public ::testing::Test {
 protected:
  // The registry scan is slow under the sanitizers: once per process, before any timed wait.
  static void SetUpTestSuite() { ASSERT_TRUE(vg::init().has_value()); }

  static vg::Pipeline launch(const std::string& text) {
    auto element = vg::parse_launch(text);
    EXPECT_TRUE(element.has_value()) << element.error();
    auto pipeline = vg::Pipeline::from(std::move(*element));
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
  }
};

TEST_F(Gst, CreatesElementsAndNamesTheMissingFactory) {
  auto sink = vg::make_element("fakesink", "the_sink");
  ASSERT_TRUE(sink.has_value()) << sink.error();
  EXPECT_EQ(vg::name_of(*sink), "the_sink");
  EXPECT_FALSE(g_object_is_floating(sink->get()));

  auto missing = vg::make_element("velkonosuchfactory", "x");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<vg::MissingElement>());
  EXPECT_EQ(missing.error().get<vg::MissingElement>()->factory, "velkonosuchfactory");
  EXPECT_EQ(missing.error().message(), "no such element factory \"velkonosuchfactory\"");

  EXPECT_TRUE(vg::has_factory("videotestsrc"));
  EXPECT_FALSE(vg::has_factory("velkonosuchfactory"));
  EXPECT_TRUE(vg::has_plugin("app"));
  EXPECT_FALSE(vg::has_plugin("velkonosuchplugin"));
}

TEST_F(Gst, SetsAPropertyOnlyWhenTheClassHasIt) {
  auto sink = vg::make_element("fakesink");
  ASSERT_TRUE(sink.has_value());

  auto absent = vg::set_if_present(*sink, "velko-no-such-property", 3);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(*absent);

  // An int into a gint64 property goes through GLib's numeric transform.
  ASSERT_EQ(vg::set_if_present(*sink, "max-lateness", 12345), true);
  gint64 lateness = 0;
  g_object_get(sink->get(), "max-lateness", &lateness, nullptr);
  EXPECT_EQ(lateness, 12345);

  ASSERT_EQ(vg::set_if_present(*sink, "sync", false), true);
  gboolean sync = TRUE;
  g_object_get(sink->get(), "sync", &sync, nullptr);
  EXPECT_FALSE(sync);

  auto mismatch = vg::set_if_present(*sink, "sync", "yes please");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("property sync of"), std::string::npos) << mismatch.error();
}

TEST_F(Gst, SetsAPropertyFromItsStringForm) {
  auto queue = vg::make_element("queue");
  ASSERT_TRUE(queue.has_value());
  ASSERT_TRUE(vg::set_from_string(*queue, "leaky", "downstream").has_value());
  gint leaky = 0;
  g_object_get(queue->get(), "leaky", &leaky, nullptr);
  EXPECT_EQ(leaky, 2);  // GST_QUEUE_LEAK_DOWNSTREAM

  auto bad_value = vg::set_from_string(*queue, "leaky", "sideways");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_NE(bad_value.error().message().find("cannot set leaky of"), std::string::npos) << bad_value.error();
  auto no_property = vg::set_from_string(*queue, "velko-nothing", "1");
  ASSERT_FALSE(no_property.has_value());
  EXPECT_NE(no_property.error().message().find("has no writable property velko-nothing"), std::string::npos);
}

TEST_F(Gst, LaunchErrorsCarryGStreamersMessage) {
  const char* text = "videotestsrc ! ! fakesink";
  GError* error = nullptr;
  GstElement* direct = gst_parse_launch_full(text, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  ASSERT_NE(error, nullptr);
  std::string expected = error->message;
  g_error_free(error);
  if (direct != nullptr) {
    gst_object_unref(gst_object_ref_sink(direct));
  }

  auto parsed = vg::parse_launch(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), expected);

  auto missing = vg::parse_launch("videotestsrc ! velkonoelement ! fakesink");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("velkonoelement"), std::string::npos) << missing.error();
}

TEST_F(Gst, TellsPipelinesAndGhostsTheUnlinkedPadsOfABin) {
  auto single = vg::parse_launch("fakesink");
  ASSERT_TRUE(single.has_value());
  EXPECT_FALSE(vg::Pipeline::from(std::move(*single)).has_value());

  auto bin = vg::parse_bin("videoconvert ! videoscale", true);
  ASSERT_TRUE(bin.has_value()) << bin.error();
  EXPECT_EQ(GST_ELEMENT(bin->get())->numsinkpads, 1);
  EXPECT_EQ(GST_ELEMENT(bin->get())->numsrcpads, 1);
  auto closed = vg::parse_bin("videoconvert ! videoscale", false);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(GST_ELEMENT(closed->get())->numpads, 0);
}

TEST_F(Gst, AppSinkDeliversEverySampleAndReleasesItsContextOnce) {
  std::atomic<int> samples{0};
  std::atomic<int> released{0};
  {
    vg::Pipeline pipeline = launch("videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=64,height=48 ! appsink name=sink");
    GstAppSink* sink = vg::as_app_sink(pipeline.child("sink"));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(vg::as_app_src(pipeline.child("sink")), nullptr);
    auto guard = std::make_shared<ReleaseCounter>(released);
    vg::set_new_sample_callback(sink, [guard, &samples](GstAppSink& s) {
      auto sample = vg::pull_sample(s);
      if (!sample) {
        return vg::Flow::eos;
      }
      auto map = vg::BufferMap::read(gst_sample_get_buffer(sample->get()));
      if (map && map->bytes().size() == 64u * 48u * 3u / 2u) {  // I420
        samples.fetch_add(1);
      }
      return vg::Flow::ok;
    });
    guard.reset();
    ASSERT_TRUE(pipeline.set_state(vg::State::playing).has_value());
    auto end = vg::timed_pop(pipeline.bus(), 60s, vg::kMessageEos | vg::kMessageError);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(vg::kind_of(*end), vg::kMessageEos);
    EXPECT_EQ(samples.load(), 10);
    EXPECT_EQ(released.load(), 0);
  }
  EXPECT_EQ(released.load(), 1);
}

TEST_F(Gst, BusErrorsReadAsPathMessageAndDebug) {
  vg::Pipeline pipeline = launch("fakesrc name=src ! fakesink name=sink");
  vg::Element sink = pipeline.child("sink");
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "boom");
  gst_element_post_message(sink.get(), gst_message_new_error(GST_OBJECT(sink.get()), error, "the details"));
  g_error_free(error);

  auto message = vg::pop(pipeline.bus());
  ASSERT_TRUE(message.has_value());
  auto problem = vg::problem_of(*message);
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->is_error);
  gchar* path = gst_object_get_path_string(GST_OBJECT(sink.get()));
  EXPECT_EQ(vg::to_string(*problem), std::string(path) + ": boom (the details)");
  g_free(path);
  EXPECT_FALSE(vg::pop(pipeline.bus()).has_value());
}

TEST_F(Gst, SyncHandlerSeesEveryMessageAndReleasesItsContextWhenReplaced) {
  vg::Pipeline pipeline = launch("fakesrc ! fakesink name=sink");
  vg::Bus bus = pipeline.bus();
  std::atomic<int> seen{0};
  std::atomic<int> released{0};
  auto guard = std::make_shared<ReleaseCounter>(released);
  vg::set_sync_handler(bus, [guard, &seen](GstMessage& message) {
    if (GST_MESSAGE_TYPE(&message) == GST_MESSAGE_WARNING) {
      seen.fetch_add(1);
    }
    return vg::BusReply::drop;
  });
  guard.reset();

  vg::Element sink = pipeline.child("sink");
  GError* warning = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "careful");
  gst_element_post_message(sink.get(), gst_message_new_warning(GST_OBJECT(sink.get()), warning, nullptr));
  g_error_free(warning);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_FALSE(vg::pop(bus).has_value());  // dropped, not queued

  EXPECT_EQ(released.load(), 0);
  vg::set_sync_handler(bus, nullptr);
  EXPECT_EQ(released.load(), 1);
}

TEST_F(Gst, CapsAndBufferMaps) {
  auto caps = vg::caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(vg::caps_to_string(*caps), "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  EXPECT_FALSE(vg::caps_from_string("video/x-h264,,=").has_value());

  const char bytes[] = "velko";
  vg::Buffer buffer = vg::Buffer::adopt(gst_buffer_new_memdup(bytes, 5));
  auto map = vg::BufferMap::read(buffer.get());
  ASSERT_TRUE(map.has_value());
  vg::BufferMap moved = std::move(*map);
  ASSERT_EQ(moved.bytes().size(), 5u);
  EXPECT_EQ(std::string(moved.bytes().begin(), moved.bytes().end()), "velko");
  EXPECT_EQ(vg::BufferMap::read(nullptr).error().message(), "Failed to map buffer readable");
}

}  // namespace
