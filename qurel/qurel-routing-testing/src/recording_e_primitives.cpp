#include <qurel/net/testing/recording_e_primitives.hpp>

namespace qurel::net::testing {

std::vector<routing::RoutingContext<message::Declare>> RecordingEPrimitives::declares() const {
  std::vector<routing::RoutingContext<message::Declare>> out;
  for (const Sent& s : *sent_.lock()) {
    if (const auto* d = std::get_if<routing::RoutingContext<message::Declare>>(&s)) out.push_back(*d);
  }
  return out;
}

}  // namespace qurel::net::testing
