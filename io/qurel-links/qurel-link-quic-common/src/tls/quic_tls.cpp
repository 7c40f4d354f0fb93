#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/links/tls/tls_pem.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <gnutls/x509.h>
#include <openssl/x509.h>

#include "self_signed.hpp"
#include "tls_credentials.hpp"
#include "log_target.hpp"

namespace qurel::links::quic {

namespace {

using detail::ClientTls;
using detail::Credentials;
using detail::ServerTls;

// Key material read from the configuration, wiped when it goes.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { gnutls_memset(text.data(), 0, text.size()); }
};

QError gnutls_error(int code) { return QError(gnutls_strerror(code)); }

gnutls_datum_t datum(const Der& der) {
  return gnutls_datum_t{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
}

std::optional<Der> der_of(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return std::nullopt;
  Der der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// The web-PKI roots as GnuTLS certificates, converted once per process.
struct WebRoots {
  std::vector<gnutls_x509_crt_t> certs;

  WebRoots() {
    for (const auto& cert : web_pki_roots()) {
      const std::optional<Der> der = der_of(cert.get());
      gnutls_x509_crt_t crt = nullptr;
      if (!der || gnutls_x509_crt_init(&crt) < 0) continue;
      const gnutls_datum_t d = datum(*der);
      if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(crt);
        continue;
      }
      certs.push_back(crt);
    }
  }
  ~WebRoots() {
    for (gnutls_x509_crt_t crt : certs) gnutls_x509_crt_deinit(crt);
  }
  WebRoots(const WebRoots&) = delete;
  WebRoots& operator=(const WebRoots&) = delete;
};

const WebRoots& web_roots() {
  static const WebRoots roots;
  return roots;
}

QResult<void> add_web_roots(const Credentials& credentials) {
  QLOG(debug, detail::kQuicLog, "Loading default Web PKI certificates.");
  // GnuTLS copies them; the list itself is not changed.
  std::vector<gnutls_x509_crt_t> roots = web_roots().certs;
  if (roots.empty()) return {};
  const int rc = gnutls_certificate_set_x509_trust(credentials.get(), roots.data(), static_cast<int>(roots.size()));
  if (rc < 0) return std::unexpected(gnutls_error(rc));
  return {};
}

// Error: GnuTLS's text for an anchor it refuses.
QResult<void> add_anchors(const Credentials& credentials, const TrustAnchors& anchors) {
  for (const auto& anchor : anchors.certs) {
    const std::optional<Der> der = der_of(anchor.get());
    if (!der) return std::unexpected(QError("cannot encode a trust anchor"));
    const gnutls_datum_t d = datum(*der);
    const int rc = gnutls_certificate_set_x509_trust_mem(credentials.get(), &d, GNUTLS_X509_FMT_DER);
    if (rc < 0) return std::unexpected(gnutls_error(rc));
  }
  return {};
}

// Presents `chain` with `key`. Error: GnuTLS's text (a key that does not match the chain:
// "The public key in the certificate does not match the private key.").
QResult<void> use_chain_and_key(const Credentials& credentials, const ChainAndKey& material) {
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  auto release = [&] {
    for (gnutls_x509_crt_t crt : crts) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  int rc = material.chain.empty() ? GNUTLS_E_NO_CERTIFICATE_FOUND : 0;
  for (const Der& der : material.chain) {
    gnutls_x509_crt_t crt = nullptr;
    if (rc < 0 || (rc = gnutls_x509_crt_init(&crt)) < 0) break;
    crts.push_back(crt);
    const gnutls_datum_t d = datum(der);
    rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  }
  if (rc >= 0) rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0) {
    const gnutls_datum_t d = datum(material.key.der);
    // DER in any of PKCS#1, SEC1 and unencrypted PKCS#8.
    rc = gnutls_x509_privkey_import(key, &d, GNUTLS_X509_FMT_DER);
  }
  if (rc >= 0) {
    rc = gnutls_certificate_set_x509_key(credentials.get(), crts.data(), static_cast<unsigned>(crts.size()), key);
  }
  release();
  if (rc < 0) return std::unexpected(gnutls_error(rc));
  return {};
}

// The credentials of a client that brings neither roots nor a certificate: one per process.
QResult<std::shared_ptr<const Credentials>> shared_web_pki_credentials() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& shared = *new QResult<std::shared_ptr<const Credentials>>([]() -> QResult<std::shared_ptr<const Credentials>> {
    std::shared_ptr<Credentials> credentials = QTRY(Credentials::create());
    QTRY(add_web_roots(*credentials));
    return credentials;
  }());
  return shared;
}

// The close-on-expiration switch, then the secure or the unprotected TLS settings.
template <class Config>
asio::awaitable<QResult<Config>> create_config(protocol::Parameters config, bool secure) {
  Config out;
  QResult<bool> close = read_flag(config, "close_link_on_expiration", false, "Unknown close on expiration argument: ");
  if (!close) co_return std::unexpected(close.error());
  out.close_link_on_expiration = *close;
  // Not a conditional expression: g++ 12 destroys a co_await result inside one too early.
  if (secure) {
    auto tls = co_await Config::new_secure_tls(std::move(config));
    if (!tls) co_return std::unexpected(tls.error());
    out.tls = std::move(*tls);
  } else {
    auto tls = Config::new_unsecure_tls();
    if (!tls) co_return std::unexpected(tls.error());
    out.tls = std::move(*tls);
  }
  co_return out;
}

}  // namespace

namespace detail {

QResult<std::shared_ptr<Credentials>> Credentials::create() {
  gnutls_certificate_credentials_t value = nullptr;
  const int rc = gnutls_certificate_allocate_credentials(&value);
  if (rc < 0) return std::unexpected(gnutls_error(rc));
  return std::shared_ptr<Credentials>(new Credentials(value));
}

Credentials::~Credentials() { gnutls_certificate_free_credentials(value_); }

}  // namespace detail

asio::awaitable<QResult<TlsClientConfig>> TlsClientConfig::create(protocol::Parameters config, bool secure) {
  co_return co_await create_config<TlsClientConfig>(std::move(config), secure);
}

asio::awaitable<QResult<std::shared_ptr<const ClientTls>>> TlsClientConfig::new_secure_tls(
    protocol::Parameters config) {
  QResult<bool> mtls = read_flag(config, "enable_mtls", false, "Unknown enable mTLS argument: ");
  if (!mtls) co_return std::unexpected(mtls.error());
  QResult<bool> verify =
      read_flag(config, "verify_name_on_connect", true, "Unknown server name verification argument: ");
  if (!verify) co_return std::unexpected(verify.error());
  if (!*verify) QLOG(warn, detail::kQuicLog, "Skipping name verification of QUIC server");
  QResult<std::optional<TrustAnchors>> anchors = load_trust_anchors(config);
  if (!anchors) co_return std::unexpected(anchors.error());

  auto tls = std::make_shared<ClientTls>();
  tls->verify_name = *verify;
  if (!*mtls && !*anchors) {
    QResult<std::shared_ptr<const Credentials>> shared = shared_web_pki_credentials();
    if (!shared) co_return std::unexpected(shared.error());
    tls->credentials = std::move(*shared);
    co_return tls;
  }
  QResult<std::shared_ptr<Credentials>> credentials = Credentials::create();
  if (!credentials) co_return std::unexpected(credentials.error());
  if (QResult<void> added = add_web_roots(**credentials); !added) co_return std::unexpected(added.error());
  if (*anchors) {
    QLOG(debug, detail::kQuicLog, "Loading user-generated certificates.");
    if (QResult<void> added = add_anchors(**credentials, **anchors); !added) co_return std::unexpected(added.error());
  }
  if (*mtls) {
    QLOG(debug, detail::kQuicLog, "Loading client authentication key and certificate...");
    QResult<std::unique_ptr<ChainAndKey>> material = co_await load_chain_and_key(config, "connect", "client");
    if (!material) co_return std::unexpected(material.error());
    if (QResult<void> used = use_chain_and_key(**credentials, **material); !used) {
      co_return std::unexpected(QERR("Bad certificate/key: {}", used.error().message()));
    }
  }
  tls->credentials = std::move(*credentials);
  co_return tls;
}

QResult<std::shared_ptr<const ClientTls>> TlsClientConfig::new_unsecure_tls() {
  // GnuTLS has no provider to install; what stands for it is a library that speaks QUIC.
  QUREL_ASSERT(gnutls_check_version("3.7.0") != nullptr, "default cypto provider should be set");
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& shared = *new QResult<std::shared_ptr<const ClientTls>>([]() -> QResult<std::shared_ptr<const ClientTls>> {
    auto tls = std::make_shared<ClientTls>();
    tls->credentials = QTRY(Credentials::create());
    tls->verify_name = false;
    tls->unprotected = true;
    return tls;
  }());
  return shared;
}

asio::awaitable<QResult<TlsServerConfig>> TlsServerConfig::create(protocol::Parameters config, bool secure) {
  co_return co_await create_config<TlsServerConfig>(std::move(config), secure);
}

asio::awaitable<QResult<std::shared_ptr<const ServerTls>>> TlsServerConfig::new_secure_tls(
    protocol::Parameters config) {
  QResult<bool> mtls = read_flag(config, "enable_mtls", false, "Unknown enable mTLS argument: ");
  if (!mtls) co_return std::unexpected(mtls.error());
  QResult<std::unique_ptr<ChainAndKey>> material = co_await load_chain_and_key(config, "listen", "server");
  if (!material) co_return std::unexpected(material.error());
  QResult<std::shared_ptr<Credentials>> credentials = Credentials::create();
  if (!credentials) co_return std::unexpected(credentials.error());
  auto tls = std::make_shared<ServerTls>();
  tls->mtls = *mtls;
  if (*mtls) {
    QResult<TrustAnchors> anchors = load_client_roots(config);
    if (!anchors) co_return std::unexpected(anchors.error());
    if (QResult<void> added = add_anchors(**credentials, *anchors); !added) co_return std::unexpected(added.error());
  }
  if (QResult<void> used = use_chain_and_key(**credentials, **material); !used) {
    co_return std::unexpected(used.error());
  }
  tls->credentials = std::move(*credentials);
  co_return tls;
}

QResult<std::shared_ptr<const ServerTls>> TlsServerConfig::new_unsecure_tls() {
  // Made once; a failure is kept and reported to every caller.
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& shared = *new QResult<std::shared_ptr<const ServerTls>>([]() -> QResult<std::shared_ptr<const ServerTls>> {
    QResult<detail::SelfSignedPem> pem = detail::make_self_signed_certificate();
    if (!pem) {
      return std::unexpected(QERR("Failed to generate static self-signed certificate: {}", pem.error().message()));
    }
    const Wiped key(std::move(pem->key));
    std::shared_ptr<Credentials> credentials = QTRY(Credentials::create());
    const gnutls_datum_t cert_datum{reinterpret_cast<unsigned char*>(pem->cert.data()),
                                    static_cast<unsigned>(pem->cert.size())};
    const gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(key.text.data())),
                                   static_cast<unsigned>(key.text.size())};
    const int rc =
        gnutls_certificate_set_x509_key_mem(credentials->get(), &cert_datum, &key_datum, GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
      return std::unexpected(QERR("Failed to generate static self-signed certificate: {}", gnutls_strerror(rc)));
    }
    auto tls = std::make_shared<ServerTls>();
    tls->credentials = std::move(credentials);
    tls->unprotected = true;
    return tls;
  }());
  return shared;
}

QResult<std::string> get_quic_host(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(QError("Invalid QUIC address"));
  return std::string(address.substr(0, colon));
}

std::optional<std::string> common_name_of_chain(const std::vector<Der>& chain) {
  if (chain.empty()) return std::nullopt;
  const unsigned char* p = chain.front().data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain.front().size()));
  if (cert == nullptr) return std::nullopt;
  std::optional<std::string> name = common_name_of(cert);
  X509_free(cert);
  return name;
}

QResult<std::string> TlsConfigurator::inspect_config(const config::TLSConf& section) const {
  return render_tls_link_config(section, false);
}

}  // namespace qurel::links::quic
