#include <velko/core/test_support/relay_ca.hpp>

#include <velko/core/http_client.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace velko::core::test_support {

namespace {

// The root's file, removed when the process exits normally.
struct RootFile {
  std::string path;
  ~RootFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

const qurel::test_pki::TestCa& relay_ca() {
  static const qurel::test_pki::TestCa ca = qurel::test_pki::TestCa::root("Velko Test Relay CA");
  return ca;
}

std::string trust_relay_ca(const std::filesystem::path& dir) {
  static RootFile file;
  static std::once_flag written;
  std::call_once(written, [&] {
    const auto path = dir / ("velko-relay-ca-" + std::to_string(getpid()) + ".pem");
    {
      std::ofstream out(path, std::ios::trunc);
      out << relay_ca().cert_pem();
      if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    file.path = path.string();
  });
  setenv("SSL_CERT_FILE", file.path.c_str(), 1);
  if (!auth::set_trust_roots(file.path)) throw std::runtime_error("no certificate in " + file.path);
  return file.path;
}

}  // namespace velko::core::test_support
