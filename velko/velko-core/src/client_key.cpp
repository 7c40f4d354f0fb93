#include "client_key.hpp"
#include "openssl_errors.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace velko::core::auth::detail {

namespace client_key {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

using velko::core::detail::openssl_errors;

Error failed(std::string_view what) { return Error::auth(fmt::format("{}: {}", what, openssl_errors())); }

// What `write` put into a memory BIO, as an Out made from its bytes. Key material goes
// through secure memory, which OpenSSL wipes when the BIO is freed, straight into Out.
template <class Out, class Write>
std::optional<Out> written(Write write, const BIO_METHOD* method) {
  std::unique_ptr<BIO, Free> bio(BIO_new(method));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return Out(std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace client_key

Result<ClientKey> make_client_key() {
  using client_key::Free;
  using client_key::failed;
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(failed("keypair gen failed"));
  auto key_pem = client_key::written<qurel::config::SecretString>(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      BIO_s_secmem());
  if (!key_pem) return std::unexpected(failed("keypair gen failed"));

  std::unique_ptr<X509_REQ, Free> request(X509_REQ_new());
  X509_NAME* subject = request ? X509_REQ_get_subject_name(request.get()) : nullptr;
  if (!request || subject == nullptr || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("velko-sdk"), -1,
                                 -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1 || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(failed("CSR build failed"));
  }
  auto csr_pem =
      client_key::written<std::string>([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()); }, BIO_s_mem());
  if (!csr_pem) return std::unexpected(failed("CSR PEM encode failed"));
  return ClientKey{.key_pem = std::move(*key_pem), .csr_pem = std::move(*csr_pem)};
}

}  // namespace velko::core::auth::detail
