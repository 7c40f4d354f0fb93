#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/protocol/parameters.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace qurel::links {

namespace {

struct Rendering {
  // A deque keeps earlier texts in place while the entries point into them.
  std::deque<std::string> texts;
  std::vector<protocol::ParameterEntry> entries;

  void add(std::string_view key, std::string value) {
    texts.push_back(std::move(value));
    entries.emplace_back(key, texts.back());
  }

  // `path` becomes "{name}_file", `b64` keeps "{name}_base64"; both set is the error.
  QResult<void> add_pair(std::string_view name, const std::optional<std::string>& path,
                         const std::optional<config::SecretString>& b64) {
    if (path && b64) {
      return std::unexpected(QERR("Only one between '{}' and '{}_base64' can be present!", name, name));
    }
    if (path) {
      texts.push_back(fmt::format("{}_file", name));
      const std::string_view key = texts.back();
      add(key, *path);
    } else if (b64) {
      texts.push_back(fmt::format("{}_base64", name));
      const std::string_view key = texts.back();
      add(key, std::string(b64->expose_secret()));
    }
    return {};
  }
};

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

QResult<std::string> render_tls_link_config(const config::TLSConf& s, bool socket_buffers) {
  Rendering r;
  QTRY(r.add_pair("root_ca_certificate", s.root_ca_certificate, s.root_ca_certificate_base64));
  QTRY(r.add_pair("listen_private_key", s.listen_private_key, s.listen_private_key_base64));
  QTRY(r.add_pair("listen_certificate", s.listen_certificate, s.listen_certificate_base64));
  r.add("enable_mtls", std::string(flag(s.enable_mtls.value_or(false))));
  QTRY(r.add_pair("connect_private_key", s.connect_private_key, s.connect_private_key_base64));
  QTRY(r.add_pair("connect_certificate", s.connect_certificate, s.connect_certificate_base64));
  r.add("verify_name_on_connect", std::string(flag(s.verify_name_on_connect.value_or(true))));
  r.add("close_link_on_expiration", std::string(flag(s.close_link_on_expiration.value_or(false))));
  if (socket_buffers && s.so_rcvbuf) r.add("so_rcvbuf", fmt::format("{}", *s.so_rcvbuf));
  if (socket_buffers && s.so_sndbuf) r.add("so_sndbuf", fmt::format("{}", *s.so_sndbuf));
  std::string out = protocol::parameters::from_iter(r.entries);
  // The rendered text can hold inline keys: wipe the copies made here.
  for (std::string& text : r.texts) OPENSSL_cleanse(text.data(), text.size());
  return out;
}

QResult<std::string> TlsConfigurator::inspect_config(const config::TLSConf& s) const {
  return render_tls_link_config(s, true);
}

}  // namespace qurel::links
