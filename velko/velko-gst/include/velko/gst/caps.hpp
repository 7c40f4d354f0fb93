// Caps from their text form ("video/x-h264,stream-format=byte-stream,alignment=au").
// Thread safety: any thread.
#pragma once

#include <velko/gst/handle.hpp>

#include <qurel/result/result.hpp>

#include <string>
#include <string_view>

namespace velko::gst {

// Errors: "invalid caps \"{text}\"".
qurel::QResult<Caps> caps_from_string(std::string_view text);

// The text form of `caps` ("" for an empty handle).
std::string caps_to_string(const Caps& caps);

}  // namespace velko::gst
