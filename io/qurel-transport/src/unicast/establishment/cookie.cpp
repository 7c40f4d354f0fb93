#include <qurel/transport/internal/unicast/establishment/cookie.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/node_id.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/crypto/block_cipher.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/qos.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/region_name.hpp>

namespace qurel::transport::establishment {

namespace {

using buffers::didnt_read;
using codec::Qurel080;

constexpr std::uint8_t kCookieAuthPubKey = 1;
constexpr std::uint8_t kCookieAuthUsrPwd = 2;

void write_cookie_flag(buffers::VecWriter& w, bool flag) { (void)w.write_u8(flag ? 1 : 0); }

buffers::ReadResult<bool> read_cookie_flag(buffers::QSliceReader& r) {
  auto byte = r.read_u8();
  if (!byte) return didnt_read();
  return *byte == 1;
}

buffers::ReadResult<std::optional<CookieMultiLink>> read_cookie_mlink(buffers::QSliceReader& r) {
  auto present = read_cookie_flag(r);
  if (!present) return didnt_read();
  if (!*present) return std::optional<CookieMultiLink>();
  auto nonce = Qurel080::read_varint(r);
  if (!nonce) return didnt_read();
  auto key = ext::auth::pubkey::read_public_key(r);
  if (!key) return didnt_read();
  return std::optional<CookieMultiLink>(CookieMultiLink{*nonce, std::move(*key)});
}

buffers::ReadResult<CookieAuth> read_cookie_auth(buffers::QSliceReader& r) {
  auto count = Qurel080::read_varint(r);
  if (!count) return didnt_read();
  CookieAuth auth;
  // Each entry takes at least two bytes, so a huge count runs out of input quickly.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = r.read_u8();
    auto nonce = id ? Qurel080::read_varint(r) : buffers::ReadResult<std::uint64_t>(didnt_read());
    if (!nonce) return didnt_read();
    if (*id == kCookieAuthPubKey) {
      auth.pubkey_nonce = *nonce;
    } else if (*id == kCookieAuthUsrPwd) {
      auth.usrpwd_nonce = *nonce;
    } else {
      return didnt_read();
    }
  }
  return auth;
}

// Reads every field; the caller rewinds nothing, since the input is the cookie alone.
buffers::ReadResult<Cookie> read_cookie_fields(buffers::QSliceReader& r) {
  auto qid = codec::read_node_id(r);
  if (!qid) return didnt_read();
  auto whatami_byte = r.read_u8();
  if (!whatami_byte) return didnt_read();
  const auto whatami = protocol::whatami_from_u8(*whatami_byte);
  if (!whatami) return didnt_read();
  auto resolution = r.read_u8();
  auto batch_size = resolution ? Qurel080::read_varint_low<std::uint16_t>(r) : didnt_read();
  auto nonce = batch_size ? Qurel080::read_varint(r) : didnt_read();
  auto qos = nonce ? Qurel080::read_varint(r) : didnt_read();
  if (!qos || !ext::qos::State::try_from_u64(*qos)) return didnt_read();
  auto mlink = read_cookie_mlink(r);
  if (!mlink) return didnt_read();
  auto shm = read_cookie_flag(r);
  auto auth = shm ? read_cookie_auth(r) : didnt_read();
  auto lowlatency = auth ? read_cookie_flag(r) : didnt_read();
  auto compression = lowlatency ? read_cookie_flag(r) : didnt_read();
  auto patch = compression ? r.read_u8() : didnt_read();
  if (!patch) return didnt_read();
  auto region = ext::region_name::read_cookie_field(r);
  if (!region) return didnt_read();
  return Cookie{.qid = *qid,
                .whatami = *whatami,
                .resolution = protocol::Resolution::from_u8(*resolution),
                .batch_size = *batch_size,
                .nonce = *nonce,
                .ext_qos = *qos,
                .ext_mlink = std::move(*mlink),
                .ext_shm = *shm,
                .ext_auth = *auth,
                .ext_lowlatency = *lowlatency,
                .ext_compression = *compression,
                .ext_patch = *patch,
                .ext_region_name = std::move(region->other)};
}

}  // namespace

void write_cookie(buffers::VecWriter& w, const Cookie& c) {
  // A vector writer takes everything, so none of these writes can fail.
  (void)codec::write_node_id(w, c.qid);
  (void)w.write_u8(static_cast<std::uint8_t>(c.whatami));
  (void)w.write_u8(c.resolution.as_u8());
  (void)Qurel080::write_varint(w, c.batch_size);
  (void)Qurel080::write_varint(w, c.nonce);
  (void)Qurel080::write_varint(w, c.ext_qos);
  write_cookie_flag(w, c.ext_mlink.has_value());
  if (c.ext_mlink) {
    (void)Qurel080::write_varint(w, c.ext_mlink->nonce);
    ext::auth::pubkey::write_public_key(w, c.ext_mlink->key);
  }
  write_cookie_flag(w, c.ext_shm);
  (void)Qurel080::write_varint(w, (c.ext_auth.pubkey_nonce ? 1 : 0) + (c.ext_auth.usrpwd_nonce ? 1 : 0));
  if (c.ext_auth.pubkey_nonce) {
    (void)w.write_u8(kCookieAuthPubKey);
    (void)Qurel080::write_varint(w, *c.ext_auth.pubkey_nonce);
  }
  if (c.ext_auth.usrpwd_nonce) {
    (void)w.write_u8(kCookieAuthUsrPwd);
    (void)Qurel080::write_varint(w, *c.ext_auth.usrpwd_nonce);
  }
  write_cookie_flag(w, c.ext_lowlatency);
  write_cookie_flag(w, c.ext_compression);
  (void)w.write_u8(c.ext_patch);
  ext::region_name::write_cookie_field(w, ext::region_name::StateAccept{c.ext_region_name});
}

buffers::ReadResult<Cookie> read_cookie(buffers::QSlice plain) {
  buffers::QSliceReader r(plain);
  return read_cookie_fields(r);
}

buffers::WriteResult Qurel080Cookie::write(std::vector<std::uint8_t>& out, const Cookie& cookie,
                                           crypto::ChaCha20Generator& prng) const {
  std::vector<std::uint8_t> plain;
  buffers::VecWriter plain_writer(plain);
  write_cookie(plain_writer, cookie);
  auto sealed = cipher_->encrypt(plain, prng);
  if (!sealed) return buffers::didnt_write();
  buffers::VecWriter w(out);
  return Qurel080::write_bytes(w, *sealed);
}

buffers::ReadResult<Cookie> Qurel080Cookie::read(std::span<const std::uint8_t> sealed) const {
  buffers::QSlice input = buffers::QSlice::copy_of(sealed);
  buffers::QSliceReader r(input);
  auto bytes = Qurel080::read_bytes_slice(r);
  if (!bytes) return didnt_read();
  auto plain = cipher_->decrypt(bytes->bytes());
  if (!plain) return didnt_read();
  return read_cookie(buffers::QSlice::from_vec(std::move(*plain)));
}

}  // namespace qurel::transport::establishment
