// The error kinds of the plug-in machinery that callers branch on (QError::is<T>()).
#pragma once

namespace qurel::plugin {

// A plug-in threw something that is not a std::exception: its error cannot be read, most
// likely because the library was built differently from the node.
struct PluginThrewUnknown {};

}  // namespace qurel::plugin
