// The relay side's certificate authority in tests: one TestCa per process issues every
// relay-side certificate (probe targets, relay routers, the relay stand-in program), and
// trust_relay_ca() makes the process trust it the way a user's process trusts the real relays'
// roots: through SSL_CERT_FILE, which the stack's TLS and QUIC client links and the cloud
// client read once, at their first use.
// Thread safety: relay_ca() may be called from any thread; call trust_relay_ca() from the
// test's own thread before anything opens a link or sends a cloud request.
#pragma once

#include <qurel/test_pki/test_ca.hpp>

#include <filesystem>
#include <string>

namespace velko::core::test_support {

// The process's relay CA, made on first use.
const qurel::test_pki::TestCa& relay_ca();

// Writes relay_ca()'s root to a file in `dir` (once per process; it is removed at exit), sets
// SSL_CERT_FILE to it and adds it to the cloud client's roots (auth::set_trust_roots: the
// cloud client and the probes, should a request have come first). Returns the file's path.
// Throws std::runtime_error when the file cannot be written.
std::string trust_relay_ca(const std::filesystem::path& dir);

}  // namespace velko::core::test_support
