#include <qurel/config/describe.hpp>
#include <qurel/config/path_errors.hpp>

namespace qurel::config {

std::string InsertionError::to_string() const {
  switch (kind_) {
    case Kind::json5_err:
      return fmt::format("Json5Err(ReadError {{ message: {}, line: {}, col: {} }})", debug_quote(read_error_.message),
                         read_error_.line, read_error_.col);
    case Kind::json_err: return fmt::format("JsonErr({})", debug_quote(text_));
    case Kind::str: return fmt::format("Str({})", debug_quote(text_));
    case Kind::string: return fmt::format("String({})", debug_quote(text_));
    case Kind::sync_insert_not_available: break;
  }
  return "SyncInsertNotAvailable";
}

std::string GetError::to_string() const {
  switch (kind_) {
    case Kind::no_matching_key: return "NoMatchingKey";
    case Kind::type_miss_match: return "TypeMissMatch";
    case Kind::other: break;
  }
  return cause_;
}

}  // namespace qurel::config
