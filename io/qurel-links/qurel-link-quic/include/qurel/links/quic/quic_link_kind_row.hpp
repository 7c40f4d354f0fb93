// The Quic row of the link-kind table: "quic" locators that QuicLocatorInspector finds
// reliable (the QuicDatagram row after it takes the others), its answers,
// LinkManagerUnicastQuic, and the QUIC TLS configurator's string of the link section's "tls"
// part.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kQuicLinkKindRow;

}  // namespace qurel::links
