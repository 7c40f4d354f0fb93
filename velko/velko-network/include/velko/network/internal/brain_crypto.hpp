// The resolution of the telemetry recipient with its two inputs given: the variable's value
// (nothing for unset or not valid UTF-8) and the built-in key text, so that tests need not
// touch the process environment. resolve_seal_pubkey() is this over the real ones.
// Thread safety: a pure function.
#pragma once

#include <velko/network/brain_crypto.hpp>

#include <optional>
#include <string_view>

namespace velko::network::brain_crypto {

std::optional<PublicKey> resolve_seal_pubkey(std::optional<std::string_view> variable, std::string_view builtin);

}  // namespace velko::network::brain_crypto
