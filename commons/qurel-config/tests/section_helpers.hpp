// Verbs for the section tests: read a record from JSON5 text, insert and look up by path,
// each giving a text that a test compares whole.
#pragma once

#include <qurel/config/record.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace section_test {

// "ok: <JSON text>" or "err: <message>".
template <class Rec>
std::string read_outcome(std::string_view text) {
  auto r = qurel::config::read_record_text<Rec>(text);
  if (!r) return "err: " + r.error().message;
  return "ok: " + qurel::config::write_text(*r);
}

template <class Rec>
Rec read_ok(std::string_view text) {
  auto r = qurel::config::read_record_text<Rec>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Rec{};
}

// "ok" or the insertion error's display.
template <class Rec>
std::string insert_outcome(Rec& r, std::string_view path, std::string_view value) {
  auto e = qurel::config::insert_json5(r, path, value);
  return e ? "ok" : e.error().to_string();
}

// The JSON text found, or "lookup failed: <error>".
template <class Rec>
std::string lookup(const Rec& r, std::string_view path) {
  auto v = qurel::config::get_json(r, path);
  return v ? *v : "lookup failed: " + v.error().to_string();
}

}  // namespace section_test
