// Fuzz target for the routing core: the input is a sequence of declarations, key-expression
// ids, interests, queries, replies and closes made by several session faces of one node;
// after every face closed, the tables must be empty (and the sanitizers find no leak).
#include <qurel/net/testing/routing_ops.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failed = qurel::net::testing::run_routing_ops(std::span(data, size));
  qurel::fuzz::check(failed.empty(), failed.c_str());
  return 0;
}
