// The end-to-end join handshake, robot side: how an operator obtains the robot's 32-byte epoch
// key (the key of its E2eCipher). The operator queries the join key
// "velko/{org}/{robot}/_e2e/join" with a JoinRequest: a fresh X25519 public key, a 16-byte
// nonce and an ES256 token (its attestation) that names the organisation, the robot, the role
// "browser", that key and that nonce. The robot checks the token against the verification key
// of the identity the cloud gave it, runs libsodium's key exchange as the server, and answers
// with a JoinResponse whose "wrapped_epoch_key" is the epoch key sealed (an E2eCipher envelope)
// under the server's transmit key and bound to the join key and both nonces
// (e2e::wrap_binding). The client opens it with its receive key, which equals that key.
//  - E2eHandshakeServer: the epoch key, an X25519 key pair and a 16-byte server nonce, fixed
//    for its life, and the identity installed by set_identity (absent at first). Copies share
//    all of it. Secret key material is wiped when the last copy goes and is never logged.
//  - Without an identity a join is refused, unless the server was created with
//    allow_unattested_join (for deployments without the attestation service): the epoch key
//    opens every end-to-end payload, and must not go to whoever reaches the join key first.
// Every error is Error::Invalid; a refused request changes nothing. The identity's lock
// stops the process with "E2E identity lock poisoned" when a thread failed while holding it.
// Thread safety: answer may run on any number of threads at once, with set_identity.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core {

// What the cloud's attestation service gave the robot: the robot's own attestation (sent back in
// every JoinResponse) and the PEM of the elliptic-curve key that verifies operators' tokens.
struct HandshakeIdentity {
  std::string org;
  std::string robot;
  std::string attestation;
  std::string verify_key_pem;

  friend bool operator==(const HandshakeIdentity&, const HandshakeIdentity&) = default;
};

// The operator's request, as JSON: the four members required, others ignored, none twice.
struct JoinRequest {
  std::uint8_t version = 0;
  // Standard base64 of 32 and 16 bytes.
  std::string client_public_key;
  std::string client_nonce;
  std::string attestation;
};

// The robot's answer, written as compact JSON in this member order.
struct JoinResponse {
  std::uint8_t version = 1;
  std::string server_public_key;
  std::string server_nonce;
  // Re-encoded from the request's decoded nonce.
  std::string client_nonce;
  std::string wrapped_epoch_key;
  // The identity's attestation ("" when joins are answered without one).
  std::string attestation;
};

// The claims of an operator's token: all seven required, others ignored.
struct AttestationClaims {
  std::string org;
  std::string robot;
  std::string role;
  std::string public_key;
  std::string nonce;
  std::string aud;
  std::uint64_t exp = 0;
};

struct E2eHandshakeOptions {
  // Answers joins while no identity is installed, without checking any attestation.
  bool allow_unattested_join = false;
};

namespace detail {
struct HandshakeState;
}  // namespace detail

class E2eHandshakeServer {
 public:
  static constexpr std::size_t kNonceBytes = 16;
  static constexpr std::size_t kMaxRequestBytes = 4096;

  // A server with a fresh key pair and nonce, without identity. Never fails.
  static E2eHandshakeServer create(std::span<const std::uint8_t, E2eCipher::kKeyBytes> epoch_key,
                                   E2eHandshakeOptions options = {});
  // The same with the key pair of a 32-byte seed (libsodium's seeded key pair): a known answer.
  static E2eHandshakeServer create_from_seed(std::span<const std::uint8_t, E2eCipher::kKeyBytes> epoch_key,
                                             std::span<const std::uint8_t, 32> seed, E2eHandshakeOptions options = {});

  // The public key and the server nonce in standard base64, for the attestation service.
  std::string public_key_base64() const;
  std::string nonce_base64() const;

  // Installs the identity, replacing the previous one.
  void set_identity(std::string org, std::string robot, std::string attestation, std::string verify_key_pem) const;

  // The JoinResponse bytes for `request`, which arrived on `join_key` (bound into the wrap).
  // Errors, in the order checked: "e2e join request is too large" (over 4,096 bytes, before
  // any parsing); "invalid e2e join request: {reader's text}"; "unsupported e2e handshake
  // version {v}"; "{member} must be standard base64: {decoder's text}", "{member} must decode
  // to exactly {32|16} bytes (got {n})" for client_public_key, then client_nonce; without an
  // identity "e2e join refused: robot identity attestation is not available yet" (unless
  // allowed); those of e2e::verify_attestation; "invalid client X25519 public key"; the seal's;
  // "failed to encode e2e join response: {writer's text}".
  Result<std::vector<std::uint8_t>> answer(std::string_view join_key, std::span<const std::uint8_t> request) const;

 private:
  explicit E2eHandshakeServer(std::shared_ptr<const detail::HandshakeState> state) : state_(std::move(state)) {}
  std::shared_ptr<const detail::HandshakeState> state_;
};

namespace e2e {

// "velko/{org}/{robot}/_e2e/join".
std::string handshake_topic(std::string_view org, std::string_view robot);
// "{join key}|{client nonce}|{server nonce}|epoch-key": the topic the epoch key is sealed to.
std::string wrap_binding(std::string_view join_key, std::string_view client_nonce, std::string_view server_nonce);

// Checks an operator's token against the identity and the request's texts as sent, at the
// wall clock's time or at `now_s` (seconds since the Unix epoch). Errors: "invalid E2E
// verification key: {}" (not a PEM elliptic-curve public key); "invalid E2E identity
// attestation: {}" (not three base64url segments, a header whose "alg" is not ES256, a key
// off P-256, a signature that is not 64 bytes R‖S or does not verify, claims missing or of the
// wrong type, "aud" not exactly "velko-e2e", "exp" more than 60 s past); "E2E identity
// attestation does not match the handshake" (role not "browser", another organisation, robot,
// public key or nonce text).
Result<void> verify_attestation(std::string_view attestation, std::string_view verify_key_pem, std::string_view org,
                                std::string_view robot, std::string_view client_public_key,
                                std::string_view client_nonce);
Result<void> verify_attestation(std::string_view attestation, std::string_view verify_key_pem, std::string_view org,
                                std::string_view robot, std::string_view client_public_key,
                                std::string_view client_nonce, std::uint64_t now_s);

}  // namespace e2e
}  // namespace velko::core
