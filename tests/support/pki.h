#pragma once

// Throwaway certificates made with openssl in a test's temp directory.

#include <string>

namespace testing_support {

// In directory `dir`: ca.pem (a CA of the test's own) with server.pem/server.key, issued by it
// for the name localhost only (no IP address), and client.pem/client.key issued by it for
// CN=em-client; ip-server.pem/ip-server.key, issued by it for localhost and 127.0.0.1;
// other-ca.pem, another CA, with other-client.pem/other-client.key issued by it.
// Throws when openssl fails.
struct Pki {
  explicit Pki(const std::string& dir);
  std::string ca, server_cert, server_key, ip_server_cert, ip_server_key, client_cert, client_key;
  std::string other_ca, other_client_cert, other_client_key;
};

}  // namespace testing_support
