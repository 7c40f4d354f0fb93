// velko-relay-standin: a relay of the fabric as a process of its own, for tests that run the
// module in another process: a router on 127.0.0.1 listening on TLS and QUIC, hosting the
// relay's time service. Prints "ready" followed by its TLS and QUIC locators on one line once
// serving, then runs until its standard input closes, and exits 0.
//   --cert PATH --key PATH   its server certificate and key (PEM); without them it makes its
//                            own authority and writes its root to --ca-out
//   --ca-out PATH            where that root is written (PEM)
//   --client-ca PATH         requires client certificates under this authority (PEM)
//   --offset-ms N            the relay clock's offset from the wall clock (may be negative)
#include <velko/core/test_support/files.hpp>
#include <velko/core/test_support/relay_ca.hpp>
#include <velko/core/test_support/relay_router.hpp>

#include <charconv>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::cerr << "usage: velko-relay-standin [--cert PATH --key PATH | --ca-out PATH] [--client-ca PATH] "
               "[--offset-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velko::core::test_support;
  std::string cert_path;
  std::string key_path;
  std::string ca_out;
  std::string client_ca;
  long long offset_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--cert") {
      cert_path = value;
    } else if (flag == "--key") {
      key_path = value;
    } else if (flag == "--ca-out") {
      ca_out = value;
    } else if (flag == "--client-ca") {
      client_ca = value;
    } else if (flag == "--offset-ms") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), offset_ms);
      if (ec != std::errc() || end != value.data() + value.size()) return usage();
    } else {
      return usage();
    }
  }
  if (cert_path.empty() != key_path.empty()) return usage();
  try {
    RelayRouterOptions options;
    options.time = RelayTimeStandInOptions{.offset = std::chrono::milliseconds(offset_ms)};
    if (!cert_path.empty()) {
      const auto cert = read_file(cert_path);
      const auto key = read_file(key_path);
      if (!cert || !key) {
        std::cerr << "velko-relay-standin: cannot read " << (cert ? key_path : cert_path) << "\n";
        return 1;
      }
      qurel::test_pki::IssuedCert issued;
      issued.cert_pem = *cert;
      issued.chain_pem = *cert;
      issued.key_pem = *key;
      options.certificate = std::move(issued);
    } else if (!ca_out.empty() && !velko::core::test_support::write_file_atomically(ca_out, relay_ca().cert_pem())) {
      std::cerr << "velko-relay-standin: cannot write " << ca_out << "\n";
      return 1;
    }
    if (!client_ca.empty()) {
      options.client_ca_pem = read_file(client_ca);
      if (!options.client_ca_pem) {
        std::cerr << "velko-relay-standin: cannot read " << client_ca << "\n";
        return 1;
      }
    }
    RelayRouter relay(std::move(options));
    std::cout << "ready " << relay.tls_endpoint() << " " << relay.quic_endpoint() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "velko-relay-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
