// Fuzz target of the configuration text reader: any bytes, both dialects. A parsed value
// must convert to a free JSON value or fail cleanly, its dump must not throw, and the dump
// must read back as strict JSON.
#include <qurel/config/describe.hpp>
#include <qurel/config/free_json.hpp>
#include <qurel/config/json5.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void walk(const qurel::config::J5Value& v) {
  (void)qurel::config::describe(v);
  for (const auto& item : v.items) walk(item);
  for (const auto& m : v.members) walk(m.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Dialect d : {Dialect::json5, Dialect::json}) {
    auto parsed = parse(text, d);
    if (!parsed) {
      if (parsed.error().line == 0 || parsed.error().col == 0) std::abort();
      continue;
    }
    walk(*parsed);
    auto json = to_free_json(*parsed);
    if (!json) continue;
    // Strict dump: decoded strings are valid UTF-8, so this must not throw.
    std::string dumped = json->dump();
    if (!parse(dumped, Dialect::json)) std::abort();
  }
  return 0;
}
