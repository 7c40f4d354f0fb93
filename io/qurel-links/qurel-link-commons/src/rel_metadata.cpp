#include <qurel/links/rel_metadata.hpp>
#include <qurel/protocol/reliability.hpp>

namespace qurel::links {

QResult<bool> rel_metadata_is_reliable(const protocol::Locator& locator, bool when_absent) {
  const std::optional<std::string_view> rel = locator.metadata().get("rel");
  if (!rel) {
    return when_absent;
  }
  const QResult<protocol::Reliability> reliability = protocol::reliability_from_str(*rel);
  if (!reliability) {
    return std::unexpected(reliability.error());
  }
  return *reliability == protocol::Reliability::Reliable;
}

QResult<bool> is_reliable_unless_rel_says_otherwise(const protocol::Locator& locator) {
  return rel_metadata_is_reliable(locator, true);
}

}  // namespace qurel::links
