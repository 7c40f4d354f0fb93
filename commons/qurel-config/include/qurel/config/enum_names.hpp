// The names of a configuration enumeration: specialise EnumNames<E> with
//   static constexpr std::array<EnumEntry<E>, N> entries{{...}};
// in declaration order. The configuration name is read and written, the print name shown
// in diagnostics and log lines. The reading codec is codec::Enum<E> (codec.hpp).
// Thread safety: constant tables.
#pragma once

#include <string_view>

namespace qurel::config {

template <class E>
struct EnumEntry {
  E value;
  std::string_view config_name;  // read and written
  std::string_view print_name;   // diagnostic print
};

template <class E>
struct EnumNames;

// The entry of `v`; the first entry for a value the table does not list.
template <class E>
constexpr const EnumEntry<E>& enum_entry(E v) {
  for (const auto& e : EnumNames<E>::entries) {
    if (e.value == v) return e;
  }
  return EnumNames<E>::entries.front();
}

template <class E>
constexpr std::string_view enum_config_name(E v) {
  return enum_entry(v).config_name;
}

template <class E>
constexpr std::string_view enum_print_name(E v) {
  return enum_entry(v).print_name;
}

}  // namespace qurel::config
