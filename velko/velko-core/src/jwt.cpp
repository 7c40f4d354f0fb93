#include "jwt.hpp"
#include "openssl_errors.hpp"

#include <velko/core/base64.hpp>
#include <velko/core/strict_json.hpp>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <vector>

namespace velko::core::jwt {

namespace {

constexpr std::size_t kCoordinateBytes = 32;

using detail::openssl_errors;

struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The DER form OpenSSL verifies, of a signature R ‖ S.
std::expected<std::vector<unsigned char>, std::string> der_signature(const std::vector<std::uint8_t>& rs) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), kCoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + kCoordinateBytes, kCoordinateBytes, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(openssl_errors("cannot build the signature"));
  }
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::unexpected(openssl_errors("cannot encode the signature"));
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

std::expected<std::string, std::string> segment_text(std::string_view segment, std::string_view what) {
  auto bytes = base64::decode_url_unpadded(segment);
  if (!bytes) return std::unexpected(fmt::format("{} is not base64url without padding: {}", what, bytes.error().to_string()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<PublicKey, std::string> read_ec_public_key(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(openssl_errors("cannot read the key"));
  PublicKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_errors("no PEM public key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::unexpected(std::string("not an elliptic-curve key"));
  return key;
}

std::expected<std::string, std::string> verify_es256(std::string_view token, EVP_PKEY& key) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("a token has three segments"));
  }
  auto header = segment_text(token.substr(0, first), "the header segment");
  if (!header) return std::unexpected(std::move(header.error()));
  auto header_value = json::parse(*header);
  if (!header_value) return std::unexpected(fmt::format("the header: {}", header_value.error().to_string()));
  std::string alg;
  if (auto refused = json::read_object(*header_value, "Header", {json::required("alg", alg)})) {
    return std::unexpected(fmt::format("the header: {}", refused->to_string()));
  }
  if (alg != "ES256") return std::unexpected(fmt::format("algorithm {} is not accepted, only ES256", alg));

  std::array<char, 64> group{};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_group_name(&key, group.data(), group.size(), &group_length) != 1 ||
      std::string_view(group.data(), group_length) != "prime256v1") {
    ERR_clear_error();
    return std::unexpected(fmt::format("ES256 needs a P-256 key, not one on {}", std::string_view(group.data(), group_length)));
  }

  auto signature = base64::decode_url_unpadded(token.substr(second + 1));
  if (!signature) {
    return std::unexpected(fmt::format("the signature is not base64url without padding: {}", signature.error().to_string()));
  }
  if (signature->size() != 2 * kCoordinateBytes) {
    return std::unexpected(fmt::format("an ES256 signature is 64 bytes R and S (got {})", signature->size()));
  }
  auto der = der_signature(*signature);
  if (!der) return std::unexpected(std::move(der.error()));
  const std::string_view signed_text = token.substr(0, second);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, &key) != 1) {
    return std::unexpected(openssl_errors("cannot verify with the key"));
  }
  const int verified = EVP_DigestVerify(ctx.get(), der->data(), der->size(),
                                        reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
  ERR_clear_error();
  if (verified != 1) return std::unexpected(std::string("the signature does not verify"));
  return segment_text(token.substr(first + 1, second - first - 1), "the claims segment");
}

}  // namespace velko::core::jwt
