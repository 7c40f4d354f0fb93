#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/protocol/utf8.hpp>
#include <qurel/result/assert.hpp>

#include <ctime>

#include "openssl_util.hpp"

namespace qurel::links {

namespace {

using detail::Owned;

int verifier_index() {
  // The context owns a heap copy of the shared handle; OpenSSL frees it with the context.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const WebPkiVerifierAnyServerName>*>(ptr);
      });
  return index;
}

int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* verifier = static_cast<const WebPkiVerifierAnyServerName*>(arg);
  int code = X509_V_OK;
  if (verifier->verify_server_cert(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx), &code)) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(ctx, code);
  return 0;
}

QResult<Owned<X509>> parse_der(const Der& der) {
  const unsigned char* p = der.data();
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    return std::unexpected(QError(detail::take_openssl_error("trailing bytes after the certificate")));
  }
  return cert;
}

}  // namespace

WebPkiVerifierAnyServerName::WebPkiVerifierAnyServerName(X509_STORE* roots) : roots_(roots) {
  X509_STORE_up_ref(roots_);
}

WebPkiVerifierAnyServerName::~WebPkiVerifierAnyServerName() { X509_STORE_free(roots_); }

QResult<void> WebPkiVerifierAnyServerName::verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates,
                                                              int* code) const {
  if (end_entity == nullptr) {
    if (code != nullptr) *code = X509_V_ERR_UNSPECIFIED;
    return std::unexpected(QError("no server certificate"));
  }
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_, end_entity, intermediates) != 1) {
    if (code != nullptr) *code = X509_V_ERR_OUT_OF_MEM;
    return std::unexpected(QError(detail::take_openssl_error("cannot start the chain check")));
  }
  // A server's chain, checked as the TLS client's own check would, names left aside.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) == 1) {
    return {};
  }
  const int error = X509_STORE_CTX_get_error(ctx.get());
  if (code != nullptr) *code = error;
  ERR_clear_error();
  return std::unexpected(QError(X509_verify_cert_error_string(error)));
}

void WebPkiVerifierAnyServerName::install(SSL_CTX* ctx, std::shared_ptr<const WebPkiVerifierAnyServerName> verifier) {
  const WebPkiVerifierAnyServerName* raw = verifier.get();
  SSL_CTX_set_ex_data(ctx, verifier_index(),
                      new std::shared_ptr<const WebPkiVerifierAnyServerName>(std::move(verifier)));
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<WebPkiVerifierAnyServerName*>(raw));
}

QResult<std::optional<std::chrono::system_clock::time_point>> get_cert_chain_expiration(
    const std::optional<std::vector<Der>>& chain) {
  using Instant = std::chrono::system_clock::time_point;
  if (!chain || chain->empty()) {
    return std::optional<Instant>();
  }
  std::optional<Instant> earliest;
  for (const Der& der : *chain) {
    const Owned<X509> cert = QTRY(parse_der(der));
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
      return std::unexpected(QError(detail::take_openssl_error("invalid notAfter date")));
    }
    const Instant not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (!earliest || not_after < *earliest) {
      earliest = not_after;
    }
  }
  return earliest;
}

std::optional<std::string> common_name_of(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return std::nullopt;
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
      break;
    default:
      return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  if (!protocol::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::vector<Der>> peer_cert_chain(const SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) {
    return std::nullopt;
  }
  std::vector<Der> out;
  auto push = [&out](X509* cert) {
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) return;
    Der der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
  };
  push(leaf);
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    // The client side's list starts with the end entity itself.
    if (X509_cmp(cert, leaf) == 0 && i == 0) continue;
    push(cert);
  }
  return out;
}

QResult<std::optional<std::string>> get_client_cert_common_name(const SSL* ssl) {
  const std::optional<std::vector<Der>> chain = peer_cert_chain(ssl);
  if (!chain || chain->empty()) {
    return std::optional<std::string>();
  }
  const Owned<X509> cert = QTRY(parse_der(chain->front()));
  return common_name_of(cert.get());
}

}  // namespace qurel::links
