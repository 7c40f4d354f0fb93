// Verbs shared by the configuration section tests: read a record from JSON5 text, insert
// and look up by path, and render any outcome as one comparable text.
#pragma once

#include <qurel/config/record.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qurel::config::testing {

// The record read from `text`; a failed read fails the test and gives the default.
template <class Rec>
Rec read_ok(std::string_view text) {
  auto r = read_record_text<Rec>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Rec{};
}

// "ok" or the reading error's message.
template <class Rec>
std::string read_outcome(std::string_view text) {
  auto r = read_record_text<Rec>(text);
  return r ? "ok" : r.error().message;
}

// "ok", the reading error's message, or the text of a refusal ("unknown key",
// "Predicate rejected value for size").
template <class Rec>
std::string insert_outcome(Rec& rec, std::string_view path, std::string_view value) {
  auto r = insert_json5(rec, path, value);
  if (r) return "ok";
  if (r.error().kind() == InsertionError::Kind::json5_err) return r.error().read_error().message;
  return r.error().text();
}

// The JSON text at `path`, or the lookup error's display (NoMatchingKey).
template <class Rec>
std::string lookup(const Rec& rec, std::string_view path) {
  auto r = get_json(rec, path);
  return r ? *r : r.error().to_string();
}

}  // namespace qurel::config::testing
