// Helpers of the tests that describe transport peers by hand: a node id from one byte and a
// plain TCP link descriptor.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::test {

// The node id whose value is `byte`.
inline protocol::QurelIdProto qid_of(std::uint8_t byte) {
  const std::uint8_t bytes[] = {byte};
  return protocol::QurelIdProto::try_from(bytes).value();
}

// A streamed link of MTU 1500 between two locators, without priorities or reliability.
inline links::Link tcp_link(std::string_view src, std::string_view dst) {
  return links::Link{.src = protocol::Locator::from_str(src).value(),
                     .dst = protocol::Locator::from_str(dst).value(),
                     .group = std::nullopt,
                     .mtu = 1500,
                     .is_streamed = true,
                     .interfaces = {},
                     .auth_identifier = links::LinkAuthId::tcp(),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
}

}  // namespace qurel::test
