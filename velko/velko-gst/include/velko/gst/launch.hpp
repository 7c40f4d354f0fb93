// Launch parsing: a pipeline description ("videotestsrc ! appsink") into elements.
// Thread safety: any thread. Both initialise GStreamer first.
#pragma once

#include <velko/gst/handle.hpp>

#include <qurel/result/result.hpp>

#include <string_view>

namespace velko::gst {

// The element the text describes: a pipeline for two or more elements, the element itself for
// one (Pipeline::from tells). Errors: GStreamer's parse message ("no element \"foo\"", "syntax
// error"); a description GStreamer accepted only in part (a missing element) is an error too.
qurel::QResult<Element> parse_launch(std::string_view text);

// A bin of the elements the text describes; with `ghost_unlinked_pads`, its unlinked pads
// become ghost pads of the bin, so that the bin links like one element. Errors: as parse_launch.
qurel::QResult<Element> parse_bin(std::string_view text, bool ghost_unlinked_pads);

}  // namespace velko::gst
