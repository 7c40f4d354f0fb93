// The QuicDatagram row of the link-kind table: best-effort "quic" locators (the stream kind's
// row, before it, takes the reliable ones), QuicDatagramLocatorInspector's answers,
// LinkManagerUnicastQuicDatagram, and the QUIC TLS configurator's string of the link
// section's "tls" part.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kQuicDatagramLinkKindRow;

}  // namespace qurel::links
