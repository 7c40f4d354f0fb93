#include <qurel/links/dscp.hpp>
#include <qurel/links/tcp/tcp_link_config.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/links/tls/tls_config.hpp>
#include <qurel/links/tls/tls_pem.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/parse_integer.hpp>
#include <qurel/runtime/runtime.hpp>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <limits>

#include "openssl_util.hpp"

namespace qurel::links {

namespace {

using detail::Owned;

// Milliseconds; the caller saturates what a duration cannot hold.
constexpr protocol::IntegerRule kHandshakeTimeout{
    .max = std::numeric_limits<std::uint64_t>::max(),
    .plus = false,
    .empty = "invalid handshake timeout: empty number",
    .invalid = "invalid handshake timeout: {} is not an unsigned decimal number",
    .too_large = "invalid handshake timeout: {} is too large for an unsigned 64-bit number",
};

asio::awaitable<QResult<TcpSocketConfig>> read_socket_config(protocol::Parameters config) {
  TcpSocketConfig out;
  QResult<void> sizes = out.read_buffer_sizes(config);
  if (!sizes) co_return std::unexpected(std::move(sizes.error()));
  if (const auto bind = config.get("bind")) {
    QResult<SocketAddr> addr = co_await get_tls_addr(*bind);
    if (!addr) co_return std::unexpected(addr.error());
    out.bind_address = *addr;
  }
  if (const auto iface = config.get("iface")) {
    out.interface = std::string(*iface);
  }
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(config);
  if (!dscp) co_return std::unexpected(dscp.error());
  out.dscp = *dscp;
  co_return out;
}

QResult<Owned<X509>> x509_from_der(const Der& der) {
  const unsigned char* p = der.data();
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(QError(detail::take_openssl_error("invalid certificate")));
  return cert;
}

QResult<Owned<EVP_PKEY>> key_from_block(const PemBlock& block) {
  const unsigned char* p = block.der.data();
  const long size = static_cast<long>(block.der.size());
  Owned<EVP_PKEY> key;
  if (block.label == "PRIVATE KEY") {
    Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    key.reset(d2i_PrivateKey(block.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, size));
  }
  if (!key) return std::unexpected(QError(detail::take_openssl_error("invalid private key")));
  return key;
}

// Presents `chain` with `key` on `ctx`. Error: OpenSSL's refusal.
QResult<void> use_chain_and_key(SSL_CTX* ctx, const std::vector<Der>& chain, const PemBlock& key_block) {
  ERR_clear_error();
  if (chain.empty()) {
    return std::unexpected(QError("no certificate in the chain"));
  }
  const Owned<X509> leaf = QTRY(x509_from_der(chain.front()));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return std::unexpected(QError(detail::take_openssl_error("certificate refused")));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    Owned<X509> cert = QTRY(x509_from_der(chain[i]));
    if (SSL_CTX_add0_chain_cert(ctx, cert.get()) != 1) {
      return std::unexpected(QError(detail::take_openssl_error("chain certificate refused")));
    }
    (void)cert.release();  // owned by the context now
  }
  const Owned<EVP_PKEY> key = QTRY(key_from_block(key_block));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(QError(detail::take_openssl_error("private key refused")));
  }
  return {};
}

QResult<Owned<SSL_CTX>> new_context(const SSL_METHOD* method, bool tls13_only) {
  Owned<SSL_CTX> ctx(SSL_CTX_new(method));
  if (!ctx) {
    return std::unexpected(QError(detail::take_openssl_error("cannot create a TLS context")));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Records are read and written by the link's one reader and one writer; partial writes of
  // a moving buffer are what the stream layer expects.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

const std::vector<std::shared_ptr<X509>>& web_pki_roots() {
  static const std::vector<std::shared_ptr<X509>> roots = [] {
    std::vector<std::shared_ptr<X509>> out;
    const char* env = std::getenv(X509_get_default_cert_file_env());
    const char* bundle = env != nullptr ? env : X509_get_default_cert_file();
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(bundle, "r"), &BIO_free);
    while (file) {
      X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      out.emplace_back(cert, detail::OpensslFree());
    }
    if (out.empty()) {
      QLOG(debug, "qurel::links::tls", "No web PKI roots at {}: {}", bundle, detail::take_openssl_error("empty"));
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    return out;
  }();
  return roots;
}

namespace {

// A new store: the web-PKI roots, then `anchors`.
Owned<X509_STORE> client_roots(const std::optional<TrustAnchors>& anchors) {
  Owned<X509_STORE> store(X509_STORE_new());
  QLOG(debug, "qurel::links::tls", "Loading default Web PKI certificates.");
  for (const auto& cert : web_pki_roots()) X509_STORE_add_cert(store.get(), cert.get());
  if (anchors) {
    QLOG(debug, "qurel::links::tls", "Loading user-generated certificates.");
    for (const auto& cert : anchors->certs) X509_STORE_add_cert(store.get(), cert.get());
  }
  ERR_clear_error();  // an anchor already in the bundle is not an error
  return store;
}

std::shared_ptr<asio::ssl::context> wrap(Owned<SSL_CTX> ctx) {
  return std::make_shared<asio::ssl::context>(ctx.release());
}

}  // namespace

namespace detail {

void init_openssl() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    runtime::stop_pools_first_at_exit();
    return true;
  }();
  (void)done;
}

}  // namespace detail

asio::awaitable<QResult<TlsClientConfig>> TlsClientConfig::create(protocol::Parameters config) {
  detail::init_openssl();
  TlsClientConfig out;
  QResult<bool> mtls = read_flag(config, "enable_mtls", false, "Unknown enable mTLS auth argument: ");
  if (!mtls) co_return std::unexpected(mtls.error());
  QResult<bool> verify =
      read_flag(config, "verify_name_on_connect", true, "Unknown server name verification argument: ");
  if (!verify) co_return std::unexpected(verify.error());
  if (!*verify) QLOG(warn, "qurel::links::tls", "Skipping name verification of TLS server");
  QResult<bool> close = read_flag(config, "close_link_on_expiration", false, "Unknown close on expiration argument: ");
  if (!close) co_return std::unexpected(close.error());
  out.verify_name_on_connect = *verify;
  out.tls_close_link_on_expiration = *close;

  QResult<std::optional<TrustAnchors>> anchors = load_trust_anchors(config);
  if (!anchors) co_return std::unexpected(anchors.error());
  Owned<X509_STORE> roots = client_roots(*anchors);

  QResult<Owned<SSL_CTX>> ctx = new_context(TLS_client_method(), *mtls);
  if (!ctx) co_return std::unexpected(ctx.error());
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  if (!*verify) {
    WebPkiVerifierAnyServerName::install(ctx->get(), std::make_shared<WebPkiVerifierAnyServerName>(roots.get()));
  }
  SSL_CTX_set_cert_store(ctx->get(), roots.release());

  if (*mtls) {
    QLOG(debug, "qurel::links::tls", "Loading client authentication key and certificate...");
    QResult<std::unique_ptr<ChainAndKey>> material = co_await load_chain_and_key(config, "connect", "client");
    if (!material) co_return std::unexpected(material.error());
    QResult<void> used = use_chain_and_key(ctx->get(), (*material)->chain, (*material)->key);
    if (!used) co_return std::unexpected(QERR("Bad certificate/key: {}", used.error().message()));
  }
  out.client_config = wrap(std::move(*ctx));

  QResult<TcpSocketConfig> socket = co_await read_socket_config(config);
  if (!socket) co_return std::unexpected(socket.error());
  out.tcp_socket_config = std::move(*socket);
  co_return out;
}

QResult<void> TlsClientConfig::prepare(SSL* ssl, const TlsServerName& name) const {
  if (name.kind == TlsServerName::Kind::DnsName) {
    if (SSL_set_tlsext_host_name(ssl, name.text.c_str()) != 1) {
      return std::unexpected(QError(detail::take_openssl_error("cannot set the server name")));
    }
  }
  if (!verify_name_on_connect) {
    return {};
  }
  const int ok = name.kind == TlsServerName::Kind::DnsName
                     ? SSL_set1_host(ssl, name.text.c_str())
                     : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
  if (ok != 1) {
    return std::unexpected(QError(detail::take_openssl_error("cannot set the name to check")));
  }
  return {};
}

asio::awaitable<QResult<TlsServerConfig>> TlsServerConfig::create(protocol::Parameters config) {
  detail::init_openssl();
  TlsServerConfig out;
  QResult<bool> mtls = read_flag(config, "enable_mtls", false, "Unknown enable mTLS argument: ");
  if (!mtls) co_return std::unexpected(mtls.error());
  QResult<bool> close = read_flag(config, "close_link_on_expiration", false, "Unknown close on expiration argument: ");
  if (!close) co_return std::unexpected(close.error());
  out.tls_close_link_on_expiration = *close;

  QResult<std::unique_ptr<ChainAndKey>> material = co_await load_chain_and_key(config, "listen", "server");
  if (!material) co_return std::unexpected(material.error());

  QResult<Owned<SSL_CTX>> ctx = new_context(TLS_server_method(), *mtls);
  if (!ctx) co_return std::unexpected(ctx.error());
  if (*mtls) {
    QResult<TrustAnchors> anchors = load_client_roots(config);
    if (!anchors) co_return std::unexpected(anchors.error());
    Owned<X509_STORE> roots(X509_STORE_new());
    for (const auto& anchor : anchors->certs) X509_STORE_add_cert(roots.get(), anchor.get());
    ERR_clear_error();
    SSL_CTX_set_cert_store(ctx->get(), roots.release());
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Needed by OpenSSL for resumed sessions once peers are verified.
    static constexpr unsigned char kSessionContext[] = "qurel-tls";
    SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof kSessionContext - 1);
  }
  QResult<void> used = use_chain_and_key(ctx->get(), (*material)->chain, (*material)->key);
  if (!used) co_return std::unexpected(used.error());
  out.server_config = wrap(std::move(*ctx));

  if (const auto timeout = config.get("tls_handshake_timeout_ms")) {
    QResult<std::uint64_t> ms = protocol::parse_integer(*timeout, kHandshakeTimeout);
    if (!ms) co_return std::unexpected(ms.error());
    // Saturate: a time limit past ~292 million years is no limit anyway.
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    out.tls_handshake_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMax)));
  }
  QResult<TcpSocketConfig> socket = co_await read_socket_config(config);
  if (!socket) co_return std::unexpected(socket.error());
  out.tcp_socket_config = std::move(*socket);
  co_return out;
}

}  // namespace qurel::links
