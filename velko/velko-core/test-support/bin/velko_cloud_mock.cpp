// velko-cloud-mock: the cloud API mock as a process of its own, for tests that run the
// module in another process. Serves on 127.0.0.1 until its standard input closes, then exits 0.
//   --port-file PATH   where the port is written (one line) once serving
//   --ca-out PATH      where the mock's CA certificate is written (PEM), before the port
//   --api-key KEY      the API key it accepts
//   --token TOKEN      the bearer token it issues and accepts
//   --ca-cert PATH --ca-key PATH   serve and sign client certificates under this authority
//                      (PEM), so that a relay requiring it accepts the certificates minted here
//   --quic-endpoint E, --tls-endpoint E, --udp-endpoint E   the endpoints it answers
//   --candidates JSON  the candidates of a router selection's answer
#include <velko/core/test_support/cloud_mock.hpp>
#include <velko/core/test_support/files.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::cerr << "usage: velko-cloud-mock --port-file PATH [--ca-out PATH] [--api-key KEY] [--token TOKEN] "
               "[--ca-cert PATH --ca-key PATH] [--quic-endpoint E] [--tls-endpoint E] [--udp-endpoint E] "
               "[--candidates JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using velko::core::test_support::read_file;
  velko::core::test_support::CloudMockOptions options;
  std::string port_file;
  std::string ca_out;
  std::string ca_cert;
  std::string ca_key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--ca-out") {
      ca_out = value;
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--ca-cert") {
      ca_cert = value;
    } else if (flag == "--ca-key") {
      ca_key = value;
    } else if (flag == "--quic-endpoint") {
      options.quic_endpoint = value;
    } else if (flag == "--tls-endpoint") {
      options.tls_endpoint = value;
    } else if (flag == "--udp-endpoint") {
      options.udp_endpoint = value;
    } else if (flag == "--candidates") {
      options.candidates_json = value;
    } else {
      return usage();
    }
  }
  if (port_file.empty() || ca_cert.empty() != ca_key.empty()) return usage();
  try {
    if (!ca_cert.empty()) {
      const auto cert = read_file(ca_cert);
      const auto key = read_file(ca_key);
      if (!cert || !key) {
        std::cerr << "velko-cloud-mock: cannot read " << (cert ? ca_key : ca_cert) << "\n";
        return 1;
      }
      options.ca = qurel::test_pki::TestCa::from_pem(*cert, *key);
    }
    velko::core::test_support::CloudMock mock(options);
    if (!ca_out.empty() && !velko::core::test_support::write_file_atomically(ca_out, mock.ca().cert_pem())) {
      std::cerr << "velko-cloud-mock: cannot write " << ca_out << "\n";
      return 1;
    }
    if (!velko::core::test_support::write_file_atomically(port_file, std::to_string(mock.port()) + "\n")) {
      std::cerr << "velko-cloud-mock: cannot write " << port_file << "\n";
      return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "velko-cloud-mock: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
