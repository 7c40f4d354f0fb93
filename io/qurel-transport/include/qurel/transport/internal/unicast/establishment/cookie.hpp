// Cookie: the acceptor's negotiation state at the end of the Init exchange. The acceptor keeps
// nothing per opener between InitAck and OpenSyn but the nonce: it seals the state into the
// cookie of InitAck, the opener echoes it in OpenSyn, and the acceptor opens it and rebuilds
// its state. Each field is plain data; each extension converts its own state to and from its
// field, so the cookie needs no extension and no extension needs the cookie codec.
// Plaintext, in order: qid (varint length 1-16, significant bytes), whatami (1 byte: 1, 2
// or 4), resolution (1 byte), batch size (varint, low 16 bits kept), nonce (varint), QoS
// state number (varint), multilink (1 byte, 1 then nonce varint and the opener's key,
// anything else none), shared memory (1 byte, 1 = yes), authentication (varint count, then
// per entry an id byte, 1 public key or 2 user/password, and a varint nonce), low latency
// and compression (1 byte each, 1 = yes), patch (1 byte), region name (varint length and
// UTF-8, 0 = none). Bytes after the last field are ignored.
// Sealed (Qurel080Cookie): a varint n, then n bytes of AES-128-GCM output under the
// manager's key: nonce, ciphertext, tag. Only the sealing manager can open it, and a changed,
// cut or spliced cookie does not open.
// Thread safety: values; Qurel080Cookie only reads its cipher.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/crypto/public_key.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qurel::crypto {
class BlockCipher;
class ChaCha20Generator;
}  // namespace qurel::crypto

namespace qurel::transport::establishment {

// The multilink field: the challenge and the opener's multilink key.
struct CookieMultiLink {
  std::uint64_t nonce = 0;
  crypto::QPublicKey key{};
  friend bool operator==(const CookieMultiLink&, const CookieMultiLink&) = default;
};

// The authentication field: the nonce of each sub-state that exists.
struct CookieAuth {
  std::optional<std::uint64_t> pubkey_nonce{};
  std::optional<std::uint64_t> usrpwd_nonce{};
  friend bool operator==(const CookieAuth&, const CookieAuth&) = default;
};

struct Cookie {
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::kDefaultWhatAmI;
  protocol::Resolution resolution{};
  std::uint16_t batch_size = 0;
  std::uint64_t nonce = 0;
  std::uint64_t ext_qos = 0;  // the QoS state number
  std::optional<CookieMultiLink> ext_mlink{};
  bool ext_shm = false;
  CookieAuth ext_auth{};
  bool ext_lowlatency = false;
  bool ext_compression = false;
  std::uint8_t ext_patch = 0;
  std::optional<protocol::RegionName> ext_region_name{};
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The plaintext codec. Reading refuses what the state could not hold: an id of 0 or more than
// 16 bytes, a role other than 1, 2 or 4, a QoS state number that stands for no state, a
// multilink key that is not a valid key, an authentication entry other than 1 or 2, a region
// name that is not UTF-8 or not 1 to 32 bytes; it fails without detail (DidntRead).
void write_cookie(buffers::VecWriter& w, const Cookie& cookie);
buffers::ReadResult<Cookie> read_cookie(buffers::QSlice plain);

// Seals and opens cookies with the manager's cipher. `cipher` must outlive this value.
class Qurel080Cookie {
 public:
  explicit Qurel080Cookie(const crypto::BlockCipher& cipher) : cipher_(&cipher) {}

  // Appends the sealed cookie (varint n, then n sealed bytes) to `out`, drawing the sealing
  // nonce from `prng` (locked by the caller). Fails without detail when the cipher cannot
  // run; the acceptor reports "Encoding cookie failed".
  buffers::WriteResult write(std::vector<std::uint8_t>& out, const Cookie& cookie,
                             crypto::ChaCha20Generator& prng) const;
  // Opens a sealed cookie from the front of `sealed` (bytes after it are ignored). Fails
  // without detail when it is cut short, was not sealed by this cipher, was changed, or holds
  // a plaintext that does not read; the acceptor reports "Decoding cookie failed".
  buffers::ReadResult<Cookie> read(std::span<const std::uint8_t> sealed) const;

 private:
  const crypto::BlockCipher* cipher_;
};

}  // namespace qurel::transport::establishment

// Trace form: the fields that carry no secret; the nonces and keys show as [REDACTED].
template <>
struct fmt::formatter<qurel::transport::establishment::Cookie> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::transport::establishment::Cookie& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "Cookie {{ qid: {}, whatami: {}, resolution: {:#04x}, batch_size: {}, nonce: [REDACTED], "
                          "ext_qos: {}, ext_mlink: {}, ext_shm: {}, ext_auth: {{ pubkey: {}, usrpwd: {} }}, "
                          "ext_lowlatency: {}, ext_compression: {}, ext_patch: {}, ext_region_name: {} }}",
                          c.qid, c.whatami, c.resolution.as_u8(), c.batch_size, c.ext_qos,
                          c.ext_mlink ? "[REDACTED]" : "None", c.ext_shm,
                          c.ext_auth.pubkey_nonce ? "[REDACTED]" : "None",
                          c.ext_auth.usrpwd_nonce ? "[REDACTED]" : "None", c.ext_lowlatency, c.ext_compression,
                          c.ext_patch, c.ext_region_name ? c.ext_region_name->as_str() : std::string_view("None"));
  }
};
