// The JSON document that config::build_qurel_config_with_cert_and_options hands to the
// stack's reader, written compact with its members in ascending order. Public for the
// library's own tests; it holds the private key when a certificate is given: never log it.
// Thread safety: a pure function.
#pragma once

#include <velko/core/config.hpp>

#include <string>

namespace velko::core::internal {

// Errors: Json when the document cannot be written (invalid UTF-8 in an endpoint).
Result<std::string> qurel_config_document(const auth::ConnectionInfo& info, Protocol protocol,
                                          const auth::ClientCert* cert, const QurelOpenOptions& options);

}  // namespace velko::core::internal
