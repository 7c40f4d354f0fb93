#include <velko/pipeline_test/fake_elements.hpp>

#include <velko/gst/init.hpp>

#include <qurel/result/assert.hpp>

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video-event.h>

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velko::pipeline_test {

namespace detail::fake_elements {

// ---- the caps label: adds or removes a memory feature, passes buffers through ----

struct CapsLabel {
  GstBaseTransform parent;
  char* add;     // feature the source side carries, or nullptr
  char* remove;  // feature the sink side carries, or nullptr
};
struct CapsLabelClass {
  GstBaseTransformClass parent_class;
};

enum { kLabelAdd = 1, kLabelRemove };

GstStaticPadTemplate label_sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate label_src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstCaps* with_feature(GstCaps* caps, const char* feature) {
  GstCaps* out = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(out); ++i) {
    gst_caps_set_features(out, i,
                          feature != nullptr ? gst_caps_features_new(feature, nullptr)
                                             : gst_caps_features_new_empty());
  }
  return out;
}

GstCaps* label_transform_caps(GstBaseTransform* t, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
  auto* self = reinterpret_cast<CapsLabel*>(t);
  // Caps on the sink side carry `remove`; on the source side `add` (nothing means system memory).
  const char* target = direction == GST_PAD_SINK ? self->add : self->remove;
  GstCaps* out = gst_caps_is_any(caps) ? gst_caps_ref(caps) : with_feature(caps, target);
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(out);
    out = both;
  }
  return out;
}

GstFlowReturn label_transform_ip(GstBaseTransform*, GstBuffer*) { return GST_FLOW_OK; }

void label_set_property(GObject* object, guint id, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<CapsLabel*>(object);
  char*& slot = id == kLabelAdd ? self->add : self->remove;
  g_free(slot);
  slot = g_value_dup_string(value);
}
void label_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<CapsLabel*>(object);
  g_value_set_string(value, id == kLabelAdd ? self->add : self->remove);
}
void label_finalize(GObject* object);

GType caps_label_type();

void label_class_init(gpointer klass, gpointer) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = label_set_property;
  object_class->get_property = label_get_property;
  object_class->finalize = label_finalize;
  g_object_class_install_property(object_class, kLabelAdd,
                                  g_param_spec_string("add", "add", "feature added", nullptr, G_PARAM_READWRITE));
  g_object_class_install_property(object_class, kLabelRemove,
                                  g_param_spec_string("remove", "remove", "feature removed", nullptr, G_PARAM_READWRITE));
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &label_sink);
  gst_element_class_add_static_pad_template(element_class, &label_src);
  gst_element_class_set_static_metadata(element_class, "caps label", "Filter/Video", "test stand-in", "velko");
  auto* bt = GST_BASE_TRANSFORM_CLASS(klass);
  bt->transform_caps = label_transform_caps;
  bt->transform_ip = label_transform_ip;
  bt->passthrough_on_same_caps = TRUE;
}

void label_init(GTypeInstance* instance, gpointer) {
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(instance), TRUE);
}

void label_finalize(GObject* object) {
  auto* self = reinterpret_cast<CapsLabel*>(object);
  g_free(self->add);
  g_free(self->remove);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GType caps_label_type() {
  static const GType type = [] {
    const GTypeInfo info{sizeof(CapsLabelClass), nullptr, nullptr, label_class_init, nullptr, nullptr,
                         sizeof(CapsLabel),      0,       label_init, nullptr};
    return g_type_register_static(GST_TYPE_BASE_TRANSFORM, "VelkoFakeCapsLabel", &info, GTypeFlags{});
  }();
  return type;
}

// ---- the fake bins ----

struct Spec {
  FakeElement fake;
  std::vector<GParamSpec*> specs;  // index = property id - 1
};

struct FakeBin {
  GstBin parent;
  std::vector<std::string>* writes;
  std::vector<GValue>* values;
  GstElement* encoder;  // the inner software encoder, or nullptr
};
struct FakeBinClass {
  GstBinClass parent_class;
};

GQuark spec_quark() {
  static const GQuark q = g_quark_from_static_string("velko-fake-spec");
  return q;
}

const Spec& spec_of(gpointer instance_or_class, bool is_class) {
  const GType type = is_class ? G_TYPE_FROM_CLASS(instance_or_class) : G_TYPE_FROM_INSTANCE(instance_or_class);
  const auto* spec = static_cast<const Spec*>(g_type_get_qdata(type, spec_quark()));
  QUREL_ASSERT(spec != nullptr, "every fake type carries its spec");
  return *spec;
}

std::string value_text(const GValue* v) {
  if (G_VALUE_HOLDS_BOOLEAN(v)) return g_value_get_boolean(v) ? "true" : "false";
  if (G_VALUE_HOLDS_INT(v)) return std::to_string(g_value_get_int(v));
  if (G_VALUE_HOLDS_UINT(v)) return std::to_string(g_value_get_uint(v));
  if (G_VALUE_HOLDS_DOUBLE(v)) return fmt::format("{}", g_value_get_double(v));
  if (G_VALUE_HOLDS_STRING(v)) {
    const char* s = g_value_get_string(v);
    return s != nullptr ? s : "";
  }
  if (G_VALUE_HOLDS_ENUM(v)) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_peek(G_VALUE_TYPE(v)));
    const GEnumValue* e = g_enum_get_value(klass, g_value_get_enum(v));
    return e != nullptr ? e->value_nick : "?";
  }
  return "?";
}

// Passes the settings the inner encoder understands on to it, so the stream follows them.
void forward(FakeBin* self, std::string_view name, const GValue* v) {
  if (self->encoder == nullptr) return;
  GObjectClass* inner = G_OBJECT_GET_CLASS(self->encoder);
  const bool av1 = g_object_class_find_property(inner, "target-bitrate") != nullptr;
  if (name == "bitrate") {
    g_object_set(self->encoder, av1 ? "target-bitrate" : "bitrate", g_value_get_uint(v), nullptr);
  } else if (name == "gop-size" || name == "key-int-max" || name == "iframeinterval") {
    const gint64 gop = G_VALUE_HOLDS_INT(v) ? gint64{g_value_get_int(v)} : gint64{g_value_get_uint(v)};
    if (gop <= 0) return;  // -1: the encoder's own (long) interval
    if (av1) {
      g_object_set(self->encoder, "keyframe-max-dist", static_cast<gint>(gop), nullptr);
    } else if (GParamSpec* p = g_object_class_find_property(inner, "key-int-max")) {
      if (p->value_type == G_TYPE_UINT) {
        g_object_set(self->encoder, "key-int-max", static_cast<guint>(gop), nullptr);
      } else {
        g_object_set(self->encoder, "key-int-max", static_cast<gint>(gop), nullptr);
      }
    }
  }
}

// The writes of the latest fake of each element name, for tests that cannot reach the element.
struct ByName {
  std::mutex mutex;
  std::map<std::string, std::pair<const void*, std::vector<std::string>>, std::less<>> writes;
};
ByName& by_name() {
  static auto* all = new ByName();
  return *all;
}

void fake_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<FakeBin*>(object);
  g_value_copy(value, &(*self->values)[id - 1]);
  std::string write = fmt::format("{}={}", pspec->name, value_text(value));
  {
    ByName& all = by_name();
    const std::lock_guard lock(all.mutex);
    auto& [owner, writes] = all.writes[GST_OBJECT_NAME(object) != nullptr ? GST_OBJECT_NAME(object) : ""];
    if (owner != object) {
      owner = object;
      writes.clear();
    }
    writes.push_back(write);
  }
  self->writes->push_back(std::move(write));
  forward(self, pspec->name, value);
}

void fake_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<FakeBin*>(object);
  g_value_copy(&(*self->values)[id - 1], value);
}

void fake_force_idr(GstElement* element) {
  auto* self = reinterpret_cast<FakeBin*>(element);
  if (self->encoder == nullptr) return;
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  GstPad* src = gst_element_get_static_pad(self->encoder, "src");
  gst_pad_send_event(src, event);
  gst_object_unref(src);
}

// GType names take letters, digits and underscores only.
std::string type_name_of(std::string name) {
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

GType enum_type_for(const std::string& factory, const FakeProperty& p, unsigned serial) {
  // GLib keeps enumeration values for the life of the process: they are made once per type.
  auto* values = g_new0(GEnumValue, p.words.size() + 1);
  for (std::size_t i = 0; i < p.words.size(); ++i) {
    values[i].value = static_cast<gint>(i);
    values[i].value_name = g_strdup(p.words[i].c_str());
    values[i].value_nick = g_strdup(p.words[i].c_str());
  }
  const std::string name = type_name_of(fmt::format("VelkoFakeEnum_{}_{}_{}", factory, p.name, serial));
  return g_enum_register_static(g_strdup(name.c_str()), values);
}

void fake_finalize(GObject* object);

// Upstream events go through the source ghost pad to the inner encoder, as they would reach a
// real encoder element; the rest as a bin sends them.
gboolean fake_send_event(GstElement* element, GstEvent* event) {
  auto* self = reinterpret_cast<FakeBin*>(element);
  if (GST_EVENT_IS_UPSTREAM(event) && self->encoder != nullptr) {
    GstPad* src = gst_element_get_static_pad(element, "src");
    const gboolean ok = gst_pad_send_event(src, event);
    gst_object_unref(src);
    return ok;
  }
  return GST_ELEMENT_CLASS(g_type_class_peek(GST_TYPE_BIN))->send_event(element, event);
}

void fake_class_init(gpointer klass, gpointer) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = fake_set_property;
  object_class->finalize = fake_finalize;
  object_class->get_property = fake_get_property;
  const Spec& spec = spec_of(klass, true);
  for (std::size_t i = 0; i < spec.specs.size(); ++i) {
    g_object_class_install_property(object_class, static_cast<guint>(i + 1), spec.specs[i]);
  }
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "fake", "Codec/Encoder/Video", "test stand-in", "velko");
  element_class->send_event = fake_send_event;
  if (spec.fake.inner != FakeElement::Inner::pass_through && spec.fake.force_idr) {
    g_signal_new_class_handler("force-IDR", G_TYPE_FROM_CLASS(klass),
                               static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                               G_CALLBACK(fake_force_idr), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  }
}

GstElement* make_label(const char* property, const std::string& feature) {
  GstElement* label = GST_ELEMENT(g_object_new(caps_label_type(), property, feature.c_str(), nullptr));
  return label;
}

GstElement* make_inner_encoder(FakeElement::Inner inner) {
  switch (inner) {
    case FakeElement::Inner::h264_encoder: {
      GstElement* e = gst_element_factory_make("x264enc", nullptr);
      if (e != nullptr) gst_util_set_object_arg(G_OBJECT(e), "tune", "zerolatency");
      if (e != nullptr) gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "ultrafast");
      return e;
    }
    case FakeElement::Inner::h265_encoder: {
      GstElement* e = gst_element_factory_make("x265enc", nullptr);
      if (e != nullptr) gst_util_set_object_arg(G_OBJECT(e), "tune", "zerolatency");
      if (e != nullptr) gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "ultrafast");
      return e;
    }
    case FakeElement::Inner::av1_encoder: {
      GstElement* e = gst_element_factory_make("av1enc", nullptr);
      if (e != nullptr) g_object_set(e, "cpu-used", 8, nullptr);
      if (e != nullptr) gst_util_set_object_arg(G_OBJECT(e), "usage-profile", "realtime");
      return e;
    }
    case FakeElement::Inner::pass_through:
      break;
  }
  return gst_element_factory_make("identity", nullptr);
}

void fake_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<FakeBin*>(instance);
  const Spec& spec = spec_of(klass, true);
  self->writes = new std::vector<std::string>();
  self->values = new std::vector<GValue>(spec.specs.size());
  for (std::size_t i = 0; i < spec.specs.size(); ++i) {
    GValue* v = &(*self->values)[i];
    g_value_init(v, spec.specs[i]->value_type);
    g_param_value_set_default(spec.specs[i], v);
  }
  // The chain inside: [label] → [videoconvert → encoder | identity] → [label].
  std::vector<GstElement*> chain;
  if (!spec.fake.sink_feature.empty()) chain.push_back(make_label("remove", spec.fake.sink_feature));
  GstElement* core = make_inner_encoder(spec.fake.inner);
  QUREL_ASSERT(core != nullptr, "the software encoders behind the fakes are installed");
  if (spec.fake.inner != FakeElement::Inner::pass_through) {
    chain.push_back(gst_element_factory_make("videoconvert", nullptr));
    self->encoder = core;
  } else {
    self->encoder = nullptr;
  }
  chain.push_back(core);
  if (!spec.fake.src_feature.empty()) chain.push_back(make_label("add", spec.fake.src_feature));
  for (GstElement* e : chain) gst_bin_add(GST_BIN(self), e);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    QUREL_ASSERT(gst_element_link(chain[i - 1], chain[i]), "the fake's inner elements link");
  }
  GstPad* sink = gst_element_get_static_pad(chain.front(), "sink");
  GstPad* src = gst_element_get_static_pad(chain.back(), "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", src));
  gst_object_unref(sink);
  gst_object_unref(src);
}

GParamSpec* param_spec(const std::string& factory, const FakeProperty& p, unsigned serial) {
  const char* n = g_intern_string(p.name.c_str());
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  switch (p.type) {
    case FakeProperty::Type::boolean:
      return g_param_spec_boolean(n, n, n, FALSE, flags);
    case FakeProperty::Type::int32:
      return g_param_spec_int(n, n, n, G_MININT, G_MAXINT, 0, flags);
    case FakeProperty::Type::uint32:
      return g_param_spec_uint(n, n, n, 0, G_MAXUINT, 0, flags);
    case FakeProperty::Type::float64:
      return g_param_spec_double(n, n, n, -G_MAXDOUBLE, G_MAXDOUBLE, 0.0, flags);
    case FakeProperty::Type::string:
      return g_param_spec_string(n, n, n, nullptr, flags);
    case FakeProperty::Type::word:
      QUREL_ASSERT(!p.words.empty(), "an enumeration property lists its words");
      return g_param_spec_enum(n, n, n, enum_type_for(factory, p, serial), 0, flags);
  }
  return nullptr;
}

// Specs live as long as the process: GLib keeps the types that refer to them.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<Spec>>& specs() {
  static auto* all = new std::vector<std::unique_ptr<Spec>>();
  return *all;
}

}  // namespace detail::fake_elements

using namespace detail::fake_elements;

namespace detail::fake_elements {
void fake_finalize(GObject* object) {
  auto* self = reinterpret_cast<FakeBin*>(object);
  for (GValue& v : *self->values) g_value_unset(&v);
  delete self->values;
  delete self->writes;
  G_OBJECT_CLASS(g_type_class_peek(GST_TYPE_BIN))->finalize(object);
}
}  // namespace detail::fake_elements

bool register_fake(const FakeElement& fake) {
  QUREL_ASSERT(velko::gst::init().has_value(), "GStreamer initialises in the tests");
  const std::lock_guard lock(registry_mutex());
  if (GstElementFactory* found = gst_element_factory_find(fake.factory.c_str())) {
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(found));
    gst_object_unref(found);
    if (plugin != nullptr) {
      gst_object_unref(plugin);
      return false;  // a real element: never shadowed
    }
  }
  const auto serial = static_cast<unsigned>(specs().size());
  auto spec = std::make_unique<Spec>();
  spec->fake = fake;
  for (const FakeProperty& p : fake.properties) spec->specs.push_back(param_spec(fake.factory, p, serial));
  const std::string type_name = type_name_of(fmt::format("VelkoFake_{}_{}", fake.factory, serial));
  const GTypeInfo info{sizeof(FakeBinClass), nullptr, nullptr, fake_class_init, nullptr, nullptr,
                       sizeof(FakeBin),      0,       fake_init,       nullptr};
  const GType type = g_type_register_static(GST_TYPE_BIN, type_name.c_str(), &info, GTypeFlags{});
  g_type_set_qdata(type, spec_quark(), spec.get());
  specs().push_back(std::move(spec));
  return gst_element_register(nullptr, fake.factory.c_str(), GST_RANK_NONE, type) != FALSE;
}

void unregister_fake(std::string_view factory) {
  QUREL_ASSERT(velko::gst::init().has_value(), "GStreamer initialises in the tests");
  const std::lock_guard lock(registry_mutex());
  GstElementFactory* found = gst_element_factory_find(std::string(factory).c_str());
  if (found == nullptr) return;
  if (GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(found))) {
    gst_object_unref(plugin);
  } else {
    gst_registry_remove_feature(gst_registry_get(), GST_PLUGIN_FEATURE(found));
  }
  gst_object_unref(found);
}

std::vector<std::string> recorded_writes(const gst::Element& element) {
  if (!element) return {};
  const auto* spec = static_cast<const Spec*>(g_type_get_qdata(G_OBJECT_TYPE(element.get()), spec_quark()));
  if (spec == nullptr) return {};
  return *reinterpret_cast<FakeBin*>(element.get())->writes;
}

std::vector<std::string> recorded_writes(std::string_view element_name) {
  ByName& all = by_name();
  const std::lock_guard lock(all.mutex);
  const auto it = all.writes.find(element_name);
  return it == all.writes.end() ? std::vector<std::string>{} : it->second.second;
}

namespace {
using T = FakeProperty::Type;
}  // namespace

FakeProperty property(std::string_view name) {
  static const std::map<std::string, FakeProperty, std::less<>> known = [] {
    std::map<std::string, FakeProperty, std::less<>> m;
    const auto add = [&m](FakeProperty p) { m.emplace(p.name, std::move(p)); };
    add({"gdr-mode", T::word, {"disabled", "column", "row"}});
    add({"rate-control", T::word, {"default", "cbr", "vbr", "cqp"}});
    add({"rc-mode", T::word, {"default", "cbr", "vbr", "cqp"}});
    add({"peak-bitrate", T::uint32});
    add({"b-frames", T::uint32});
    add({"zero-reorder-delay", T::boolean});
    add({"bframes", T::uint32});
    add({"zerolatency", T::boolean});
    add({"preset", T::word, {"default", "p4", "low-latency-hq"}});
    add({"tune", T::word, {"default", "ultra-low-latency", "low-latency"}});
    add({"multi-pass", T::word, {"disabled", "two-pass-quarter", "two-pass"}});
    add({"qp-range", T::string});
    add({"cabac", T::boolean});
    add({"repeat-sequence-header", T::boolean});
    add({"target-percentage", T::uint32});
    add({"cuda-device-id", T::int32});
    add({"scale-method", T::word, {"default", "fast", "hq"}});
    add({"qos", T::boolean});
    add({"b-adapt", T::boolean});
    return m;
  }();
  const auto it = known.find(name);
  QUREL_ASSERT(it != known.end(), "the fake property is one the chains use");
  return it->second;
}

std::vector<FakeProperty> nvenc_properties() {
  return {{"bitrate", T::uint32},      {"strict-gop", T::boolean},  {"aud", T::boolean},
          {"rc-lookahead", T::uint32}, {"vbv-buffer-size", T::uint32}, {"gop-size", T::int32},
          {"b-adapt", T::boolean},     property("rc-mode")};
}

std::vector<FakeProperty> nvenc_h264_properties() {
  std::vector<FakeProperty> p = nvenc_properties();
  p.push_back(property("bframes"));
  p.push_back(property("zerolatency"));
  return p;
}

std::vector<FakeProperty> va_encoder_properties() {
  return {{"aud", T::boolean},           {"b-frames", T::uint32},      {"cpb-size", T::uint32},
          {"dct8x8", T::boolean},        {"key-int-max", T::uint32},   {"mbbrc", T::word, {"auto", "enabled", "disabled"}},
          {"num-slices", T::uint32},     {"ref-frames", T::uint32},    {"rate-control", T::word, {"cqp", "cbr", "vbr"}},
          {"target-usage", T::uint32},   {"bitrate", T::uint32}};
}

std::vector<FakeProperty> vaapi_legacy_encoder_properties() {
  return {{"aud", T::boolean},        {"max-bframes", T::uint32},  {"cpb-length", T::uint32},
          {"dct8x8", T::boolean},     {"keyframe-period", T::uint32}, {"mbbrc", T::word, {"auto", "on", "off"}},
          {"num-slices", T::uint32},  {"refs", T::uint32},         {"rate-control", T::word, {"cqp", "cbr", "vbr"}},
          {"quality-level", T::uint32}, {"bitrate", T::uint32}};
}

std::vector<FakeProperty> vtenc_properties() {
  return {{"bitrate", T::uint32},  {"realtime", T::boolean}, {"allow-frame-reordering", T::boolean},
          {"quality", T::float64}, {"qos", T::boolean},      {"rate-control", T::word, {"abr", "cbr"}},
          {"max-keyframe-interval", T::int32}};
}

void register_default_fakes(const std::vector<FakeProperty>& nvenc_extra) {
  const auto with_extra = [&nvenc_extra](std::vector<FakeProperty> p) {
    p.insert(p.end(), nvenc_extra.begin(), nvenc_extra.end());
    return p;
  };
  const std::pair<const char*, FakeElement::Inner> codecs[] = {{"h264", FakeElement::Inner::h264_encoder},
                                                               {"h265", FakeElement::Inner::h265_encoder},
                                                               {"av1", FakeElement::Inner::av1_encoder}};
  for (const auto& [codec, inner] : codecs) {
    const std::vector<FakeProperty> props =
        with_extra(inner == FakeElement::Inner::h264_encoder ? nvenc_h264_properties() : nvenc_properties());
    register_fake({.factory = fmt::format("nvcuda{}enc", codec), .inner = inner, .properties = props});
    register_fake({.factory = fmt::format("nv{}enc", codec), .inner = inner, .properties = props});
  }
  register_fake({.factory = "cudaupload", .properties = {property("cuda-device-id")}});
  register_fake({.factory = "vapostproc",
                 .src_feature = "memory:VAMemory",
                 .properties = {property("scale-method"), property("qos")}});
  register_fake({.factory = "vah264enc",
                 .inner = FakeElement::Inner::h264_encoder,
                 .sink_feature = "memory:VAMemory",
                 .properties = va_encoder_properties()});
}

}  // namespace velko::pipeline_test
