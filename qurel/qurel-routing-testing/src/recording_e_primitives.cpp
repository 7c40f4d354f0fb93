#include <qurel/net/testing/recording_e_primitives.hpp>

namespace qurel::net::testing {

std::vector<routing::RoutingContext<message::Declare>> RecordingEPrimitives::declares() const {
  std::vector<routing::RoutingContext<message::Declare>> out;
  // The guard is named: a temporary in the loop's range would unlock before the loop reads.
  const auto sent = sent_.lock();
  for (const Sent& s : *sent) {
    if (const auto* d = std::get_if<routing::RoutingContext<message::Declare>>(&s)) out.push_back(*d);
  }
  return out;
}

}  // namespace qurel::net::testing
