#include <qurel/config/generic_config.hpp>

namespace qurel::config::detail {

namespace {
thread_local bool typed_json = false;
}  // namespace

bool reading_typed_json() { return typed_json; }

TypedJsonScope::TypedJsonScope() : previous_(std::exchange(typed_json, true)) {}

TypedJsonScope::~TypedJsonScope() { typed_json = previous_; }

QError typed_read_error(ReadError e) {
  e.dialect = Dialect::json;
  return QError(e.to_string());
}

}  // namespace qurel::config::detail
