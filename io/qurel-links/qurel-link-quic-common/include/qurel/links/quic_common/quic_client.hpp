// QuicClient: one outgoing QUIC connection made for a link (the QUIC stream link, the QUIC
// datagram link, reliable UDP), with its streams when the link carries data on streams and
// the modes the handshake agreed. The connection keeps its UDP socket and QUIC endpoint alive;
// nothing else of the connect is kept. A failed connect leaves nothing open.
// Thread safety: a value type; see QuicConnection and QuicStreams for their members.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links::quic {

struct QuicClient : QuicLinkConnection {
  // Connects to `endpoint` ("quic/host:port?metadata#config"). `stream_mode`: offer the
  // stream protocols of "multistream" and "mixed_rel" and open the streams; off: offer
  // "hq-29" alone, allow no stream, and read neither setting. `secure` off: no packet
  // protection and no certificate check (reliable UDP, whose peers do the same).
  // The transport settings: BBR; the peer may open one bidirectional stream in stream mode
  // and seven unidirectional ones when multistream is "1" or "auto"; "initial_mtu"; with
  // "cwnd_cap_kbps", the cap, logged as "[quic] BBR cwnd clamped at {} KiB (cwnd_cap_kbps
  // param)". The connect has no timeout of its own: a silent peer fails it after the
  // 30-second idle timeout.
  // Errors, in order:
  // - "Invalid QUIC address"; the resolver's; "Couldn't resolve QUIC locator address: {}";
  // - "Cannot create a new QUIC client on {dst}: {TLS settings error}";
  // - "Invalid multistream config: {}", "Invalid mixed-reliability config: {}";
  // - "error parsing socket config: {}" (before any socket exists);
  // - "Can not create a new QUIC link bound to {host}: {}" (socket, DSCP, interface, QUIC
  //   endpoint) and "Can not get QUIC local_addr bound to {host}: {}";
  // - the "initial_mtu", "mtu_discovery_interval_secs" and "cwnd_cap_kbps" errors;
  // - "Can not get QUIC config {host}: {}" (TLS session);
  // - "Can not get connect quick endpoint : {dst} : {host} : {}" (nothing sent yet);
  // - "Can not create a new QUIC link bound to {host}: {}" (the handshake: a refused
  //   certificate, no common application protocol, a silent peer);
  // - "Can not open QUIC bi-directional channel: {}", "Cannot initialize QUIC streams {host}: {}".
  // Cancellation: the half-made connection and its socket are released.
  static asio::awaitable<QResult<QuicClient>> create(protocol::EndPoint endpoint, bool stream_mode, bool secure);
};

// The inputs of one connect; awaiting into_future() runs QuicClient::create.
struct QuicClientBuilder {
  protocol::EndPoint endpoint;
  bool stream_mode = true;
  bool secure = true;

  asio::awaitable<QResult<QuicClient>> into_future() && {
    return QuicClient::create(std::move(endpoint), stream_mode, secure);
  }
};

}  // namespace qurel::links::quic
