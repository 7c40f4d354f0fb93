#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/connect_listen.hpp>

namespace qurel::config {

namespace {

// One table serves both sections: same keys, same readers, same path access.
template <class S>
RecordDesc<S> endpoints_section(std::string_view name) {
  return std::move(RecordDesc<S>(name, Defaults::yes)
                       .template field<&S::timeout_ms, codec::Optional<codec::ModeDependentI64>>("timeout_ms")
                       .template field<&S::endpoints, codec::ModeDependentEndPoints>("endpoints")
                       .template field<&S::exit_on_failure, codec::Optional<codec::ModeDependentBool>>("exit_on_failure")
                       .template field<&S::retry, codec::Optional<codec::Record<ConnectionRetryModeDependentConf>>>(
                           "retry"));
}

}  // namespace

const RecordDesc<ConnectConfig>& ConnectConfig::record_desc() {
  static const RecordDesc<ConnectConfig>& d = never_destroyed(endpoints_section<ConnectConfig>("ConnectConfig"));
  return d;
}

const RecordDesc<ListenConfig>& ListenConfig::record_desc() {
  static const RecordDesc<ListenConfig>& d = never_destroyed(endpoints_section<ListenConfig>("ListenConfig"));
  return d;
}

}  // namespace qurel::config
