#include <qurel/api/sample_kind.hpp>

namespace qurel {

std::string_view sample_kind_name(SampleKind kind) {
  switch (kind) {
    case SampleKind::Put:
      return "Put";
    case SampleKind::Delete:
      return "Delete";
  }
  return "?";
}

}  // namespace qurel
