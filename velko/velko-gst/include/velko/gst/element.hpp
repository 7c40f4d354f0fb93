// Element creation by factory, registry lookups and property setting.
// Every function initialises GStreamer first (init.hpp) and reports a missing plug-in as an
// error value naming the factory: elements are found only at run time.
// Thread safety: any thread; an element's properties are set by one thread at a time.
#pragma once

#include <velko/gst/handle.hpp>

#include <qurel/result/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velko::gst {

// The kind of the error for a factory the registry does not know.
struct MissingElement {
  std::string factory;
};

// Creates an element of `factory` named `name` (GStreamer picks a name when empty).
// Errors: MissingElement "no such element factory \"{factory}\"" — the plug-in is not installed;
// "could not create element from factory \"{factory}\"" — the factory refused.
qurel::QResult<Element> make_element(std::string_view factory, std::string_view name = {});

// Whether the registry has an element factory `name`, or a plug-in `name`.
bool has_factory(std::string_view name);
bool has_plugin(std::string_view name);

// The element named `name` inside bin `bin` (recursing into child bins), or an empty handle.
Element child_by_name(const Element& bin, std::string_view name);

// Whether `element`'s class has a writable property `name`.
bool has_property(const Element& element, std::string_view name);

// "Set when present": asks the element's class for the property first, and sets it only when
// the class has it. Returns whether it was set. Errors: the value cannot be converted to the
// property's type ("property {name} of {element} takes {type}, not {given}").
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, bool value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, int value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, unsigned value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::int64_t value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::uint64_t value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, double value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, std::string_view value);
qurel::QResult<bool> set_if_present(const Element& element, std::string_view name, const char* value);

// "Set from the string form", as a launch line writes it ("leaky" = "downstream", a caps text,
// a flag set): GStreamer's deserialisation for the property's type.
// Errors: "element {element} has no writable property {name}"; "cannot set {name} of {element}
// from \"{value}\"" — the text is no value of the property's type.
qurel::QResult<void> set_from_string(const Element& element, std::string_view name, std::string_view value);

// The element's name ("" for an empty handle).
std::string name_of(const Element& element);

}  // namespace velko::gst
