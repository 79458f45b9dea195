// A throw-away certificate authority and a server certificate it signs for
// 127.0.0.1 and localhost, generated in memory for HTTPS tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/loopback_server.hpp"

namespace test {

struct TestCa {
  std::string ca_pem;  // the authority's certificate, to trust in a client
  TlsFiles server;     // the server's certificate and key, as files
};

// Writes the server files into `folder`. Throws on failure.
TestCa make_test_ca(const std::filesystem::path& folder);

}  // namespace test
