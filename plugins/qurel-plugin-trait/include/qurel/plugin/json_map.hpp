// JSON across the plug-in boundary, as text, so that neither side depends on the other's JSON
// library. JsonKeyValueMap: one JSON object in compact form (keys in ascending order, no white
// space). JsonValue: any one JSON value. Part of the plug-in boundary: standard types only.
// Thread safety: plain values.
#pragma once

#include <string>

namespace qurel::plugin {

struct JsonKeyValueMap {
  std::string text;
  bool operator==(const JsonKeyValueMap&) const = default;
};

struct JsonValue {
  std::string text;
  bool operator==(const JsonValue&) const = default;
};

}  // namespace qurel::plugin
