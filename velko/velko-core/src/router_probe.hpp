// The TLS plumbing of router probes, private to the library: the one client context every
// probe shares, and the probe of one address under one server name.
// Thread safety: tls_connector() may be called from any thread; a probe runs on the executor
// it is awaited on, which must run its steps one at a time (a strand).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velko::core::router_select {

using ProbeStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The client context of probes, built once per process: TLS 1.2 and 1.3, no ALPN, no client
// certificate, peers verified against the cloud client's shared trust store.
boost::asio::ssl::context& tls_connector();

// "host:port" or "[v6]:port" split at our own rule: the host without brackets, the port text
// (non-empty). Nothing for any other form.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view addr);

// Whether `name` can be a server name: an IP address (brackets removed) or a DNS name.
bool is_ip_literal(std::string_view name);
bool is_dns_name(std::string_view name);

// Resolves `addr`, tries each address in turn and runs a TLS client handshake over the first
// connection, the certificate checked for `server_name` (SNI sent only for a DNS name), all
// before `deadline`. The established connection, or the error of the last step that failed
// (operation_aborted when the deadline passed; host_not_found when `addr` names no address).
boost::asio::awaitable<std::expected<std::unique_ptr<ProbeStream>, boost::system::error_code>>
probe_candidate_with_connector(boost::asio::ssl::context& connector, std::string server_name, std::string addr,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace velko::core::router_select
