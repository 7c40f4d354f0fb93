// Fuzz target of the configuration text reader and the record mechanism: any bytes, both
// dialects. A parsed value must convert to a free JSON value or fail cleanly, with a dump
// that never throws and reads back as strict JSON; a record read from it must write JSON
// text that reads back as an equal record, and path insertion must either succeed or
// leave the record unchanged.
#include <qurel/config/describe.hpp>
#include <qurel/config/free_json.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/record.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzed {

using namespace qurel::config;

enum class Mode { init, lazy };

}  // namespace fuzzed

template <>
struct qurel::config::EnumNames<fuzzed::Mode> {
  static constexpr std::array<EnumEntry<fuzzed::Mode>, 2> entries{{
      {fuzzed::Mode::init, "init", "Init"},
      {fuzzed::Mode::lazy, "lazy", "Lazy"},
  }};
};

namespace fuzzed {

struct Inner {
  std::string id = {};
  NonEmptyVector<std::uint64_t> sizes = {};
  std::optional<std::int64_t> delta = {};

  bool operator==(const Inner&) const = default;
  static const RecordDesc<Inner>& record_desc() {
    static const RecordDesc<Inner> d = RecordDesc<Inner>("Inner", Defaults::no)
                                           .field<&Inner::id, codec::String>("id", {.required = true})
                                           .field<&Inner::sizes, codec::NonEmptyList<codec::U64>>("sizes", {.required = true})
                                           .field<&Inner::delta, codec::Optional<codec::I64>>("delta");
    return d;
  }
};

inline bool small(const std::uint16_t& v) { return v < 1000; }

struct Outer {
  bool enabled = true;
  std::uint16_t port = 7;
  std::uint32_t count = 0;
  Mode mode = Mode::init;
  std::optional<std::string> name = {};
  std::vector<Inner> items = {};
  std::optional<Inner> single = {};
  nlohmann::json extra = {};

  bool operator==(const Outer&) const = default;
  static const RecordDesc<Outer>& record_desc() {
    static const RecordDesc<Outer> d =
        RecordDesc<Outer>("Outer", Defaults::yes)
            .field<&Outer::enabled, codec::Bool>("enabled")
            .checked_field<&Outer::port, codec::U16, &small>("port")
            .field<&Outer::count, codec::U32>("count")
            .field<&Outer::mode, codec::Enum<Mode>>("mode")
            .field<&Outer::name, codec::Optional<codec::String>>("name")
            .field<&Outer::items, codec::List<codec::Record<Inner>>>("items")
            .field<&Outer::single, codec::Optional<codec::Record<Inner>>>("single")
            .field<&Outer::extra, codec::Json>("extra");
    return d;
  }
};

void walk(const J5Value& v) {
  (void)describe(v);
  for (const auto& item : v.items) walk(item);
  for (const auto& m : v.members) walk(m.value);
}

}  // namespace fuzzed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Dialect d : {Dialect::json5, Dialect::json}) {
    auto parsed = parse(text, d);
    if (!parsed) {
      if (parsed.error().line == 0 || parsed.error().col == 0) std::abort();
      continue;
    }
    fuzzed::walk(*parsed);
    if (auto json = to_free_json(*parsed)) {
      // Strict dump: decoded strings are valid UTF-8, so this must not throw.
      if (!parse(json->dump(), Dialect::json)) std::abort();
    }
    if (auto record = read_record<fuzzed::Outer>(*parsed)) {
      auto again = read_record_text<fuzzed::Outer>(write_text(*record));
      if (!again || !(*again == *record)) std::abort();
      (void)debug_string(*record);
      (void)to_value(*record).dump();
    }
    fuzzed::Outer target;
    const fuzzed::Outer before = target;
    for (std::string_view path : {"port", "items", "single", "/mode", "single/id", "extra"}) {
      if (!insert(target, path, *parsed) && !(target == before)) std::abort();
      target = before;
    }
  }
  return 0;
}
