// open_core and open_core_mtls: the argument checks in their order, then the connect on the
// shared runtime, then the end-to-end key.
#include "blocking.hpp"
#include "errors.hpp"
#include "objects.hpp"

#include <velko/python_capi/args.hpp>
#include <velko/python_capi/object.hpp>

#include <velko/core/config.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/env.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/text.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace velko::python_core {

namespace pc = python_capi;

namespace detail::open_core {

struct OpenArgs {
  std::optional<std::string> api_key;
  std::string protocol = "quic";
  std::optional<std::string> router;
  std::string mode = "client";
  std::optional<std::vector<std::string>> listen;
  std::optional<std::string> e2e_key;
  std::optional<std::string> api_url;
  std::optional<std::string> token;
  std::optional<std::string> org_id;
  bool mtls = false;
};

// Checks of credentials, protocol and mode, in that order, then the connect and the key.
pc::Ref open(OpenArgs a) {
  if (a.api_key && a.token) pc::raise(PyExc_ValueError, "provide either api_key or token, not both");
  if (!a.api_key && !a.token) pc::raise(PyExc_ValueError, "must provide either api_key or token");
  core::Credentials credentials = a.api_key ? core::Credentials(core::auth::ApiKey(std::move(*a.api_key)))
                                            : core::Credentials(core::Token{
                                                  core::auth::BearerToken(std::move(*a.token)),
                                                  a.org_id ? std::optional(core::auth::OrgId(std::move(*a.org_id)))
                                                           : std::nullopt});
  core::Protocol protocol{};
  if (a.protocol == "udp") {
    protocol = core::Protocol::Udp;
  } else if (a.protocol == "quic") {
    protocol = core::Protocol::Quic;
  } else if (a.protocol == "tcp") {
    protocol = core::Protocol::Tcp;
  } else {
    pc::raise(PyExc_ValueError,
              fmt::format("unknown protocol {} (expected 'udp', 'quic', or 'tcp')", core::debug_quote(a.protocol)));
  }
  core::QurelOpenOptions open_options;
  if (a.mode == "peer") {
    open_options = core::QurelOpenOptions::peer(a.listen.value_or(std::vector<std::string>{}));
  } else if (a.mode == "client") {
    if (a.listen && !a.listen->empty()) pc::raise(PyExc_ValueError, "listen endpoints only apply when mode='peer'");
    open_options = core::QurelOpenOptions::client();
  } else {
    pc::raise(PyExc_ValueError,
              fmt::format("unknown Qurel mode {} (expected 'client' or 'peer')", core::debug_quote(a.mode)));
  }
  core::ConnectOptions options{
      .open = std::move(open_options),
      .base = core::auth::ApiBase(a.api_url ? std::move(*a.api_url) : std::string(core::auth::DEFAULT_API_BASE)),
      .router_endpoint = std::move(a.router),
      .mtls = a.mtls,
      .protocol = protocol,
      .credentials = std::move(credentials),
  };
  // Only the session is kept: the connection information and the certificate go with the
  // result, at the end of this lambda.
  core::Session session = [&] {
    core::Result<core::ConnectedSession> connected = blocking(core::session::connect(std::move(options)));
    if (!connected) raise_err(err(connected.error()));
    return std::move(connected->session);
  }();
  if (a.e2e_key) {
    auto cipher = core::E2eCipher::from_base64(*a.e2e_key);
    if (!cipher) {
      release_later(std::move(session));
      raise_err(err(cipher.error()));
    }
    session.set_e2e(std::move(*cipher));
  }
  return pc::make_object<PySession>(std::move(session));
}

std::optional<std::vector<std::string>> listen_arg(PyObject* value) {
  if (pc::is_absent(value)) return std::nullopt;
  return pc::str_list_arg(value, "listen");
}

pc::Ref open_core(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  const auto v = pc::parse_args(
      args, kwargs, "open_core",
      {"api_key", "protocol", "router", "mode", "listen", "e2e_key", "api_url", "token", "org_id", "mtls"}, 0);
  OpenArgs a;
  a.api_key = pc::optional_str_arg(v[0], "api_key");
  if (v[1] != nullptr) a.protocol = pc::str_arg(v[1], "protocol");
  a.router = pc::optional_str_arg(v[2], "router");
  if (v[3] != nullptr) a.mode = pc::str_arg(v[3], "mode");
  a.listen = listen_arg(v[4]);
  a.e2e_key = pc::optional_str_arg(v[5], "e2e_key");
  a.api_url = pc::optional_str_arg(v[6], "api_url");
  a.token = pc::optional_str_arg(v[7], "token");
  a.org_id = pc::optional_str_arg(v[8], "org_id");
  a.mtls = v[9] != nullptr && pc::bool_arg(v[9], "mtls");
  return open(std::move(a));
}

pc::Ref open_core_mtls(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  const auto v =
      pc::parse_args(args, kwargs, "open_core_mtls", {"api_key", "protocol", "router", "mode", "listen", "e2e_key"}, 1);
  OpenArgs a;
  a.api_key = pc::str_arg(v[0], "api_key");
  if (v[1] != nullptr) a.protocol = pc::str_arg(v[1], "protocol");
  a.router = pc::optional_str_arg(v[2], "router");
  if (v[3] != nullptr) a.mode = pc::str_arg(v[3], "mode");
  a.listen = listen_arg(v[4]);
  a.e2e_key = pc::optional_str_arg(v[5], "e2e_key");
  a.mtls = true;
  if (PyErr_WarnEx(PyExc_DeprecationWarning, "open_core_mtls is deprecated; open_core(..., mtls=True) is identical",
                   1) != 0) {
    throw pc::PythonError{};
  }
  a.api_url = core::env_text("VELKO_API_URL");
  return open(std::move(a));
}

PyMethodDef functions[] = {
    pc::method<&open_core>("open_core",
                           "open_core(api_key=None, protocol=\"quic\", router=None, mode=\"client\", listen=None, "
                           "e2e_key=None, api_url=None, token=None, org_id=None, mtls=False)\n--\n\n"
                           "Open one authoritative core session from API-key or token credentials."),
    pc::method<&open_core_mtls>("open_core_mtls",
                                "open_core_mtls(api_key, protocol=\"quic\", router=None, mode=\"client\", listen=None, "
                                "e2e_key=None)\n--\n\n"
                                "`open_core_mtls(api_key, protocol='quic', router=None, mode='client', listen=None) -> "
                                "CoreSession`\n\nDeprecated compatibility alias for [`open_core`]."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detail::open_core

PyMethodDef* open_core_functions() { return detail::open_core::functions; }

}  // namespace velko::python_core
