// Verbs for tests of the whole configuration tree: read a tree from text, insert and look
// up by path, each giving one text a test compares whole.
#pragma once

#include <qurel/config/config.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tree_test {

using qurel::config::Config;

// "ok" or "{message} @{line}:{col}" of the root reader's refusal.
inline std::string read_outcome(std::string_view text) {
  auto v = qurel::config::parse(text);
  if (!v) return fmt::format("{} @{}:{}", v.error().message, v.error().line, v.error().col);
  auto c = Config::read(*v);
  if (!c) return fmt::format("{} @{}:{}", c.error().message, c.error().line, c.error().col);
  return "ok";
}

inline Config read_ok(std::string_view text) {
  auto v = qurel::config::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return Config{};
  auto c = Config::read(*v);
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().message);
  return c ? std::move(*c) : Config{};
}

// "ok" or the insertion error's display: Str("unknown key"), Json5Err(...), String(...).
inline std::string insert(Config& c, std::string_view path, std::string_view value) {
  auto r = c.insert_json5(path, value);
  return r ? "ok" : r.error().to_string();
}

// The JSON text at `path`, or the lookup error's display (NoMatchingKey).
inline std::string lookup(const Config& c, std::string_view path) {
  auto r = c.get_json(path);
  return r ? *r : r.error().to_string();
}

}  // namespace tree_test
