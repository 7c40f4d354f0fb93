#include <qurel/test_pki/test_ca.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qurel::test_pki {

namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

[[noreturn]] void fail(std::string_view what) {
  std::string text(what);
  char buf[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

void check(int ok, std::string_view what) {
  if (ok != 1) fail(what);
}

std::shared_ptr<EVP_PKEY> make_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  if (key == nullptr) fail("key generation");
  return std::shared_ptr<EVP_PKEY>(key, Free());
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()), "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> to_der(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) fail("DER encoding");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

void add_common_name(X509_NAME* name, const std::string& cn, CnEncoding encoding) {
  if (encoding == CnEncoding::BmpString) {
    // UTF-16BE of an ASCII name.
    std::string bytes;
    for (char c : cn) {
      bytes.push_back('\0');
      bytes.push_back(c);
    }
    check(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()), -1, 0),
          "common name");
    return;
  }
  const int type = encoding == CnEncoding::Utf8String ? MBSTRING_UTF8 : V_ASN1_PRINTABLESTRING;
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, type, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0),
        "common name");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

struct Made {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// Signs with `issuer`'s key, or self-signs when `issuer` is null.
Made make_cert(const CertSpec& spec, bool is_ca, const TestCa::State* issuer);

// A version 3 certificate with a random serial, valid from `not_before` to `not_after`
// (relative to now), for `key`; its names, extensions and signature are the caller's.
std::shared_ptr<X509> new_cert(std::chrono::seconds not_before, std::chrono::seconds not_after, EVP_PKEY* key) {
  std::shared_ptr<X509> made(X509_new(), Free());
  X509* cert = made.get();
  check(X509_set_version(cert, X509_VERSION_3), "version");
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) fail("serial");
  if (X509_time_adj_ex(X509_getm_notBefore(cert), 0, static_cast<long>(not_before.count()), nullptr) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), 0, static_cast<long>(not_after.count()), nullptr) == nullptr) {
    fail("validity");
  }
  check(X509_set_pubkey(cert, key), "public key");
  return made;
}

}  // namespace

struct TestCa::State {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
  // This CA's certificate and the intermediates above it, the root left out.
  std::vector<std::shared_ptr<X509>> chain_above;
};

namespace {

Made make_cert(const CertSpec& spec, bool is_ca, const TestCa::State* issuer) {
  auto key = make_key(spec.key);
  Made made{new_cert(spec.not_before, spec.not_after, key.get()), key};
  X509* cert = made.cert.get();
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Qurel Tests"), -1,
                                   -1, 0),
        "organisation");
  if (spec.common_name) add_common_name(name, *spec.common_name, spec.cn_encoding);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer");
  add_extension(cert, issuer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert, issuer_cert, NID_key_usage,
                is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) add_extension(cert, issuer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) fail("signing");
  return made;
}

std::string cert_to_pem(X509* cert) {
  return to_pem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::shared_ptr<const TestCa::State> ca_state(Made made, const TestCa::State* issuer) {
  auto state = std::make_shared<TestCa::State>();
  state->cert = made.cert;
  state->key = made.key;
  state->pem = cert_to_pem(made.cert.get());
  if (issuer != nullptr) {
    state->chain_above.push_back(made.cert);
    state->chain_above.insert(state->chain_above.end(), issuer->chain_above.begin(), issuer->chain_above.end());
  }
  return state;
}

}  // namespace

TestCa TestCa::root(std::string_view common_name, std::chrono::seconds validity) {
  CertSpec spec{.common_name = std::string(common_name), .not_after = validity};
  return TestCa(ca_state(make_cert(spec, true, nullptr), nullptr));
}

TestCa TestCa::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  std::unique_ptr<BIO, Free> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<BIO, Free> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) fail("PEM reading");
  std::shared_ptr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), Free());
  if (!cert) fail("CA certificate");
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), Free());
  if (!key) fail("CA key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) fail("CA key does not match its certificate");
  return TestCa(ca_state(Made{cert, key}, nullptr));
}

TestCa TestCa::intermediate(std::string_view common_name, std::chrono::seconds validity) const {
  CertSpec spec{.common_name = std::string(common_name), .not_after = validity};
  return TestCa(ca_state(make_cert(spec, true, state_.get()), state_.get()));
}

namespace {

// The certificate fields of an issued leaf: its PEM and DER, the chain above it, its end.
IssuedCert issued(X509* cert, const TestCa::State& issuer) {
  IssuedCert out;
  out.cert_pem = cert_to_pem(cert);
  out.der = to_der(cert);
  out.chain_pem = out.cert_pem;
  out.chain_der.push_back(out.der);
  for (const auto& above : issuer.chain_above) {
    out.chain_pem += cert_to_pem(above.get());
    out.chain_der.push_back(to_der(above.get()));
  }
  std::tm tm{};
  check(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm), "reading notAfter");
  out.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  return out;
}

}  // namespace

IssuedCert TestCa::issue(const CertSpec& spec) const {
  const Made made = make_cert(spec, false, state_.get());
  IssuedCert out = issued(made.cert.get(), *state_);
  EVP_PKEY* key = made.key.get();
  out.key_pem =
      to_pem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.key_pem_traditional = to_pem([key](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

IssuedCert TestCa::sign_request(std::string_view csr_pem, std::chrono::seconds validity, bool client_auth) const {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, Free> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) fail("reading the signing request");
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) fail("the signing request's signature");
  const auto made = new_cert(-std::chrono::hours(1), validity, key);
  X509* cert = made.get();
  check(X509_set_subject_name(cert, X509_REQ_get_subject_name(request.get())), "subject");
  X509* issuer_cert = state_->cert.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer");
  add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, issuer_cert, NID_ext_key_usage, client_auth ? "clientAuth" : "serverAuth");
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, state_->key.get(), EVP_sha256()) <= 0) fail("signing");
  return issued(cert, *state_);
}

IssuedCert TestCa::server(std::string_view common_name, std::chrono::seconds validity) const {
  return issue({.common_name = std::string(common_name),
                .dns_names = {"localhost"},
                .ip_addresses = {"127.0.0.1", "::1"},
                .not_after = validity});
}

IssuedCert TestCa::client(std::string_view common_name) const {
  return issue({.common_name = std::string(common_name)});
}

const std::string& TestCa::cert_pem() const { return state_->pem; }

std::string TestCa::key_pem() const {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, state_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::vector<std::uint8_t> TestCa::cert_der() const { return to_der(state_->cert.get()); }

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace qurel::test_pki
