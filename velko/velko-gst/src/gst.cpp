// Initialisation, handles, elements, properties, caps and launch parsing.
#include <velko/gst/caps.hpp>
#include <velko/gst/element.hpp>
#include <velko/gst/handle.hpp>
#include <velko/gst/init.hpp>
#include <velko/gst/launch.hpp>

#include <qurel/log/log.hpp>

#include <gst/gst.h>

#include <mutex>
#include <optional>
#include <string>

namespace velko::gst {

namespace detail::handle {
void object_ref(void* object) noexcept { g_object_ref(object); }
void object_unref(void* object) noexcept { g_object_unref(object); }
void mini_object_ref(void* object) noexcept { gst_mini_object_ref(GST_MINI_OBJECT_CAST(object)); }
void mini_object_unref(void* object) noexcept { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
}  // namespace detail::handle

qurel::QResult<void> init() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error) == FALSE) {
      failure = error != nullptr ? std::string(error->message) : std::string("GStreamer could not be initialised");
      QLOG(error, "velko_network::gst", "GStreamer could not be initialised: {}", *failure);
    } else {
      QLOG(debug, "velko_network::gst", "GStreamer {} initialised", gst_version_string());
    }
    if (error != nullptr) {
      g_error_free(error);
    }
  });
  if (failure) {
    return std::unexpected(qurel::QError(*failure));
  }
  return {};
}

namespace detail::gst {

// A reference the caller owns, whether GStreamer handed out a floating one or not.
Element own(GstElement* element) {
  if (element == nullptr) {
    return {};
  }
  gst_object_ref_sink(element);
  return Element::adopt(element);
}

qurel::QResult<Element> parsed(GstElement* element, GError* error) {
  if (error != nullptr) {
    // A partial result (a missing element): GStreamer may return the rest of the description.
    Element rest = own(element);
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(qurel::QError(std::move(message)));
  }
  if (element == nullptr) {
    return std::unexpected(qurel::QError("the description gave no element"));
  }
  return own(element);
}

GParamSpec* writable_property(const Element& element, std::string_view name) {
  if (!element) {
    return nullptr;
  }
  std::string key(name);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), key.c_str());
  if (spec == nullptr || (spec->flags & G_PARAM_WRITABLE) == 0 || (spec->flags & G_PARAM_CONSTRUCT_ONLY) != 0) {
    return nullptr;
  }
  return spec;
}

// Sets the property from a value of another type through GLib's value transforms.
qurel::QResult<bool> set_value(const Element& element, std::string_view name, const GValue& given) {
  GParamSpec* spec = writable_property(element, name);
  if (spec == nullptr) {
    return false;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  bool converted = g_value_type_transformable(G_VALUE_TYPE(&given), spec->value_type) &&
                   g_value_transform(&given, &value) != FALSE;
  if (!converted) {
    g_value_unset(&value);
    return std::unexpected(QERR("property {} of {} takes {}, not {}", name, name_of(element),
                                g_type_name(spec->value_type), g_type_name(G_VALUE_TYPE(&given))));
  }
  g_object_set_property(G_OBJECT(element.get()), spec->name, &value);
  g_value_unset(&value);
  return true;
}

template <class Fill>
qurel::QResult<bool> set_typed(const Element& element, std::string_view name, GType type, Fill fill) {
  GValue given = G_VALUE_INIT;
  g_value_init(&given, type);
  fill(&given);
  auto result = set_value(element, name, given);
  g_value_unset(&given);
  return result;
}

}  // namespace detail::gst

using detail::gst::own;
using detail::gst::set_typed;

qurel::QResult<Element> make_element(std::string_view factory, std::string_view name) {
  QTRY(init());
  std::string factory_name(factory);
  GstElementFactory* found = gst_element_factory_find(factory_name.c_str());
  if (found == nullptr) {
    return std::unexpected(qurel::QError::of(MissingElement{factory_name},
                                             fmt::format("no such element factory \"{}\"", factory)));
  }
  std::string element_name(name);
  GstElement* element = gst_element_factory_create(found, name.empty() ? nullptr : element_name.c_str());
  gst_object_unref(found);
  if (element == nullptr) {
    return std::unexpected(QERR("could not create element from factory \"{}\"", factory));
  }
  return own(element);
}

bool has_factory(std::string_view name) {
  if (!init()) {
    return false;
  }
  std::string key(name);
  GstElementFactory* found = gst_element_factory_find(key.c_str());
  if (found == nullptr) {
    return false;
  }
  gst_object_unref(found);
  return true;
}

bool has_plugin(std::string_view name) {
  if (!init()) {
    return false;
  }
  std::string key(name);
  GstPlugin* found = gst_registry_find_plugin(gst_registry_get(), key.c_str());
  if (found == nullptr) {
    return false;
  }
  gst_object_unref(found);
  return true;
}

Element child_by_name(const Element& bin, std::string_view name) {
  if (!bin || !GST_IS_BIN(bin.get())) {
    return {};
  }
  std::string key(name);
  return Element::adopt(gst_bin_get_by_name(GST_BIN(bin.get()), key.c_str()));
}

bool has_property(const Element& element, std::string_view name) {
  return detail::gst::writable_property(element, name) != nullptr;
}

qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, bool value) {
  return set_typed(element, name, G_TYPE_BOOLEAN, [&](GValue* v) { g_value_set_boolean(v, value ? TRUE : FALSE); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, int value) {
  return set_typed(element, name, G_TYPE_INT, [&](GValue* v) { g_value_set_int(v, value); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, unsigned value) {
  return set_typed(element, name, G_TYPE_UINT, [&](GValue* v) { g_value_set_uint(v, value); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::int64_t value) {
  return set_typed(element, name, G_TYPE_INT64, [&](GValue* v) { g_value_set_int64(v, value); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::uint64_t value) {
  return set_typed(element, name, G_TYPE_UINT64, [&](GValue* v) { g_value_set_uint64(v, value); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, double value) {
  return set_typed(element, name, G_TYPE_DOUBLE, [&](GValue* v) { g_value_set_double(v, value); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::string_view value) {
  std::string text(value);
  return set_typed(element, name, G_TYPE_STRING, [&](GValue* v) { g_value_set_string(v, text.c_str()); });
}
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, const char* value) {
  return set_if_present(element, name, std::string_view(value));
}

qurel::QResult<void> set_from_string(const Element& element, std::string_view name, std::string_view value) {
  GParamSpec* spec = detail::gst::writable_property(element, name);
  if (spec == nullptr) {
    return std::unexpected(QERR("element {} has no writable property {}", name_of(element), name));
  }
  // gst_util_set_object_arg's steps, with its silent failure turned into an error.
  std::string text(value);
  GValue parsed = G_VALUE_INIT;
  g_value_init(&parsed, spec->value_type);
  if (gst_value_deserialize_with_pspec(&parsed, text.c_str(), spec) == FALSE) {
    g_value_unset(&parsed);
    return std::unexpected(QERR("cannot set {} of {} from \"{}\"", name, name_of(element), value));
  }
  g_object_set_property(G_OBJECT(element.get()), spec->name, &parsed);
  g_value_unset(&parsed);
  return {};
}

std::string name_of(const Element& element) {
  if (!element) {
    return {};
  }
  gchar* name = gst_object_get_name(GST_OBJECT(element.get()));
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

qurel::QResult<Caps> caps_from_string(std::string_view text) {
  QTRY(init());
  std::string key(text);
  GstCaps* caps = gst_caps_from_string(key.c_str());
  if (caps == nullptr) {
    return std::unexpected(QERR("invalid caps \"{}\"", text));
  }
  return Caps::adopt(caps);
}

std::string caps_to_string(const Caps& caps) {
  if (!caps) {
    return {};
  }
  gchar* text = gst_caps_to_string(caps.get());
  std::string out = text;
  g_free(text);
  return out;
}

qurel::QResult<Element> parse_launch(std::string_view text) {
  QTRY(init());
  std::string description(text);
  GError* error = nullptr;
  GstElement* element = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  return detail::gst::parsed(element, error);
}

qurel::QResult<Element> parse_bin(std::string_view text, bool ghost_unlinked_pads) {
  QTRY(init());
  std::string description(text);
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description_full(description.c_str(), ghost_unlinked_pads ? TRUE : FALSE,
                                                        nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  return detail::gst::parsed(bin, error);
}

}  // namespace velko::gst
