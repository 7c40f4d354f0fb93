#include <velko/core/base64.hpp>
#include <velko/core/e2e_handshake.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/strict_json.hpp>

#include "jwt.hpp"

#include <qurel/result/assert.hpp>
#include <qurel/sync/rw_lock.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>

namespace velko::core {

namespace detail {

// What every copy of a server shares. The keys are fixed at creation; the identity changes
// under its lock.
struct HandshakeState {
  HandshakeState() = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState() {
    sodium_memzero(epoch_key.data(), epoch_key.size());
    sodium_memzero(secret_key.data(), secret_key.size());
  }

  std::array<std::uint8_t, E2eCipher::kKeyBytes> epoch_key{};
  std::array<std::uint8_t, crypto_kx_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_kx_SECRETKEYBYTES> secret_key{};
  std::array<std::uint8_t, E2eHandshakeServer::kNonceBytes> nonce{};
  E2eHandshakeOptions options;
  mutable qurel::sync::RwLock<std::optional<HandshakeIdentity>> identity;
};

namespace e2e_handshake {

constexpr std::string_view kLockInvariant = "E2E identity lock poisoned";
constexpr std::string_view kAudience = "velko-e2e";
constexpr std::string_view kRole = "browser";
constexpr std::uint64_t kLeewaySeconds = 60;

static_assert(E2eCipher::kKeyBytes == crypto_kx_SESSIONKEYBYTES);

Error invalid(std::string text) { return Error::invalid(std::move(text)); }

// The session keys of one exchange, wiped when they go.
struct SessionKeys {
  std::array<std::uint8_t, crypto_kx_SESSIONKEYBYTES> rx{};
  std::array<std::uint8_t, crypto_kx_SESSIONKEYBYTES> tx{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys() {
    sodium_memzero(rx.data(), rx.size());
    sodium_memzero(tx.data(), tx.size());
  }
};

std::shared_ptr<HandshakeState> state_of(std::span<const std::uint8_t, E2eCipher::kKeyBytes> epoch_key,
                                         E2eHandshakeOptions options) {
  QUREL_ASSERT(sodium_init() >= 0, "libsodium initialises before the first key pair");
  auto state = std::make_shared<HandshakeState>();
  std::copy(epoch_key.begin(), epoch_key.end(), state->epoch_key.begin());
  randombytes_buf(state->nonce.data(), state->nonce.size());
  state->options = options;
  return state;
}

Result<JoinRequest> read_request(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = json::parse(text);
  if (!value) return std::unexpected(invalid(fmt::format("invalid e2e join request: {}", value.error().to_string())));
  JoinRequest request;
  if (auto refused = json::read_object(*value, "JoinRequest",
                                       {json::required("version", request.version),
                                        json::required("client_public_key", request.client_public_key),
                                        json::required("client_nonce", request.client_nonce),
                                        json::required("attestation", request.attestation)})) {
    return std::unexpected(invalid(fmt::format("invalid e2e join request: {}", refused->to_string())));
  }
  return request;
}

// The bytes of `text`, standard base64 of exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view member, std::string_view text, std::size_t size) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::unexpected(invalid(fmt::format("{} must be standard base64: {}", member, bytes.error().to_string())));
  if (bytes->size() != size) {
    return std::unexpected(invalid(fmt::format("{} must decode to exactly {} bytes (got {})", member, size, bytes->size())));
  }
  return std::move(*bytes);
}

Result<AttestationClaims> read_claims(const std::string& text) {
  const auto refused = [](const json::ReadError& error) {
    return std::unexpected(invalid(fmt::format("invalid E2E identity attestation: {}", error.to_string())));
  };
  auto value = json::parse(text);
  if (!value) return refused(value.error());
  AttestationClaims claims;
  if (auto wrong = json::read_object(*value, "AttestationClaims",
                                     {json::required("org", claims.org), json::required("robot", claims.robot),
                                      json::required("role", claims.role),
                                      json::required("public_key", claims.public_key),
                                      json::required("nonce", claims.nonce), json::required("aud", claims.aud),
                                      json::required("exp", claims.exp)})) {
    return refused(*wrong);
  }
  return claims;
}

std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace e2e_handshake
}  // namespace detail

namespace hs = detail::e2e_handshake;

E2eHandshakeServer E2eHandshakeServer::create(std::span<const std::uint8_t, E2eCipher::kKeyBytes> epoch_key,
                                              E2eHandshakeOptions options) {
  auto state = hs::state_of(epoch_key, options);
  crypto_kx_keypair(state->public_key.data(), state->secret_key.data());
  return E2eHandshakeServer(std::move(state));
}

E2eHandshakeServer E2eHandshakeServer::create_from_seed(std::span<const std::uint8_t, E2eCipher::kKeyBytes> epoch_key,
                                                        std::span<const std::uint8_t, 32> seed,
                                                        E2eHandshakeOptions options) {
  static_assert(crypto_kx_SEEDBYTES == 32);
  auto state = hs::state_of(epoch_key, options);
  crypto_kx_seed_keypair(state->public_key.data(), state->secret_key.data(), seed.data());
  return E2eHandshakeServer(std::move(state));
}

std::string E2eHandshakeServer::public_key_base64() const { return base64::encode(state_->public_key); }

std::string E2eHandshakeServer::nonce_base64() const { return base64::encode(state_->nonce); }

void E2eHandshakeServer::set_identity(std::string org, std::string robot, std::string attestation,
                                      std::string verify_key_pem) const {
  HandshakeIdentity identity{std::move(org), std::move(robot), std::move(attestation), std::move(verify_key_pem)};
  // The previous identity is released after the lock.
  std::optional<HandshakeIdentity> previous(std::move(identity));
  {
    auto guard = state_->identity.write(hs::kLockInvariant);
    std::swap(*guard, previous);
  }
}

Result<std::vector<std::uint8_t>> E2eHandshakeServer::answer(std::string_view join_key,
                                                             std::span<const std::uint8_t> request) const {
  if (request.size() > kMaxRequestBytes) return std::unexpected(hs::invalid("e2e join request is too large"));
  auto join = hs::read_request(request);
  if (!join) return std::unexpected(std::move(join.error()));
  if (join->version != 1) {
    return std::unexpected(hs::invalid(fmt::format("unsupported e2e handshake version {}", join->version)));
  }
  auto client_key = hs::decode_exact("client_public_key", join->client_public_key, crypto_kx_PUBLICKEYBYTES);
  if (!client_key) return std::unexpected(std::move(client_key.error()));
  auto client_nonce = hs::decode_exact("client_nonce", join->client_nonce, kNonceBytes);
  if (!client_nonce) return std::unexpected(std::move(client_nonce.error()));

  // Copied out, so that the slow work below holds no lock.
  const std::optional<HandshakeIdentity> identity = *state_->identity.read(hs::kLockInvariant);
  if (identity) {
    auto verified = e2e::verify_attestation(join->attestation, identity->verify_key_pem, identity->org,
                                            identity->robot, join->client_public_key, join->client_nonce);
    if (!verified) return std::unexpected(std::move(verified.error()));
  } else if (!state_->options.allow_unattested_join) {
    return std::unexpected(hs::invalid("e2e join refused: robot identity attestation is not available yet"));
  }

  hs::SessionKeys keys;
  if (crypto_kx_server_session_keys(keys.rx.data(), keys.tx.data(), state_->public_key.data(),
                                    state_->secret_key.data(), client_key->data()) != 0) {
    return std::unexpected(hs::invalid("invalid client X25519 public key"));
  }
  JoinResponse response{.version = 1,
                        .server_public_key = public_key_base64(),
                        .server_nonce = nonce_base64(),
                        .client_nonce = base64::encode(*client_nonce),
                        .wrapped_epoch_key = {},
                        .attestation = identity ? identity->attestation : std::string()};
  const E2eCipher wrap(keys.tx);
  auto wrapped = wrap.seal(e2e::wrap_binding(join_key, response.client_nonce, response.server_nonce), state_->epoch_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  response.wrapped_epoch_key = base64::encode(*wrapped);

  nlohmann::ordered_json document;
  document["version"] = response.version;
  document["server_public_key"] = response.server_public_key;
  document["server_nonce"] = response.server_nonce;
  document["client_nonce"] = response.client_nonce;
  document["wrapped_epoch_key"] = response.wrapped_epoch_key;
  document["attestation"] = response.attestation;
  auto text = json::write(document);
  if (!text) return std::unexpected(hs::invalid(fmt::format("failed to encode e2e join response: {}", text.error().text)));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

namespace e2e {

std::string handshake_topic(std::string_view org, std::string_view robot) {
  return fmt::format("velko/{}/{}/_e2e/join", org, robot);
}

std::string wrap_binding(std::string_view join_key, std::string_view client_nonce, std::string_view server_nonce) {
  return fmt::format("{}|{}|{}|epoch-key", join_key, client_nonce, server_nonce);
}

Result<void> verify_attestation(std::string_view attestation, std::string_view verify_key_pem, std::string_view org,
                                std::string_view robot, std::string_view client_public_key,
                                std::string_view client_nonce) {
  return verify_attestation(attestation, verify_key_pem, org, robot, client_public_key, client_nonce,
                            hs::wall_seconds());
}

Result<void> verify_attestation(std::string_view attestation, std::string_view verify_key_pem, std::string_view org,
                                std::string_view robot, std::string_view client_public_key,
                                std::string_view client_nonce, std::uint64_t now_s) {
  auto key = jwt::read_ec_public_key(verify_key_pem);
  if (!key) return std::unexpected(hs::invalid(fmt::format("invalid E2E verification key: {}", key.error())));
  auto claims_text = jwt::verify_es256(attestation, **key);
  if (!claims_text) {
    return std::unexpected(hs::invalid(fmt::format("invalid E2E identity attestation: {}", claims_text.error())));
  }
  auto claims = hs::read_claims(*claims_text);
  if (!claims) return std::unexpected(std::move(claims.error()));
  if (claims->exp < now_s && now_s - claims->exp > hs::kLeewaySeconds) {
    return std::unexpected(hs::invalid("invalid E2E identity attestation: the token has expired"));
  }
  if (claims->aud != hs::kAudience) {
    return std::unexpected(hs::invalid("invalid E2E identity attestation: the audience is not velko-e2e"));
  }
  if (claims->role != hs::kRole || claims->org != org || claims->robot != robot ||
      claims->public_key != client_public_key || claims->nonce != client_nonce) {
    return std::unexpected(hs::invalid("E2E identity attestation does not match the handshake"));
  }
  return {};
}

}  // namespace e2e
}  // namespace velko::core
