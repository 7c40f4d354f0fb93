// The cloud client's trust follows SSL_CERT_FILE as the stack's links do. The bundle is read
// once per process, at the first request, so each check runs in a fresh process of its own
// (a death test re-runs this program for it); nothing here calls set_trust_roots.
#include <velko/core/auth.hpp>
#include <velko/core/test_support/cloud_mock.hpp>

#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace ssl_cert_file_test {
namespace {

namespace auth = velko::core::auth;
using velko::core::test_support::CloudMock;

// In the child: one token request to a fresh mock, with SSL_CERT_FILE naming a file that holds
// the mock's CA, or unset. Prints the outcome on stderr and exits 0 when it is `expected`.
[[noreturn]] void request_and_exit(bool trust_file, const std::string& expected) {
  velko::core::test_support::unset_proxies();
  CloudMock mock;
  const auto bundle =
      std::filesystem::temp_directory_path() / ("velko-trust-test-" + std::to_string(getpid()) + ".pem");
  if (trust_file) {
    std::ofstream(bundle) << mock.ca().cert_pem();
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  auto info = qurel::runtime::block_in_place(
      qurel::runtime::QRuntime::Net,
      auth::fetch_config_token(auth::ApiBase(mock.base_url()), auth::BearerToken(mock.options().token), std::nullopt));
  std::filesystem::remove(bundle);
  const std::string outcome = info ? std::string("verified") : info.error().to_string();
  std::fprintf(stderr, "%s\n", outcome.c_str());
  std::fflush(stderr);
  _exit(outcome.find(expected) != std::string::npos ? 0 : 1);
}

class SslCertFile : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SslCertFile, ABundleHoldingTheServersCaVerifiesARequest) {
  EXPECT_EXIT(request_and_exit(true, "verified"), ::testing::ExitedWithCode(0), "verified");
}

TEST_F(SslCertFile, WithoutTheVariableTheSystemRootsRefuseTheTestCa) {
  EXPECT_EXIT(request_and_exit(false, "SSL certificate problem"), ::testing::ExitedWithCode(0),
              "SSL certificate problem: unable to get local issuer certificate");
}

}  // namespace
}  // namespace ssl_cert_file_test
