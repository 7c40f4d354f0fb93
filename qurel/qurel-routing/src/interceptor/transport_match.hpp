// What the interceptor factories ask of a new transport, shared by their kinds: the
// configuration's name of a link protocol, and the interface and link-protocol conditions of a
// rule set.
// Thread safety: plain functions over one transport handle.
#pragma once

#include <qurel/config/sections/interceptor.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <span>
#include <string>

namespace qurel::net::routing::interceptor {

// The configuration's name of the protocol of a link authentication id.
config::InterceptorLink interceptor_link_of(links::LinkAuthId::Kind kind);

// Every link of `transport` lists one of `interfaces` (a link without interface fails). When
// the links cannot be read (the transport closed), the condition is not applied: true.
bool links_on_interfaces(const transport::TransportUnicast& transport, std::span<const std::string> interfaces);

// The protocol of one of the transport's link authentication ids is one of `protocols`.
// When the ids cannot be read: "Error loading transport AuthIds: {}" at error level, false.
bool links_of_protocols(const transport::TransportUnicast& transport,
                        std::span<const config::InterceptorLink> protocols, const char* log_target);

}  // namespace qurel::net::routing::interceptor
