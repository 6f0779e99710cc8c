#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The bus address taken apart the way the connection needs it. The client library is handed
// only what this builder produces: it misreads blank list pieces and does not split lists.
struct NatsAddress {
  // One "nats://host:port" per server, in the order written (the client shuffles them).
  std::vector<std::string> servers;
  // Credentials from the first piece that carries user information: "user:pass@" gives
  // user and password, a single "name@" gives token. Percent escapes are decoded.
  std::string user;
  std::string password;
  std::string token;
  bool has_user = false;
  // True when a piece after the first asks for TLS with the scheme tls.
  bool tls = false;
  // Host of the first server, without brackets: the name the certificate must carry.
  std::string tls_host;
};

// Builds the server list from the address text ("nats://" + the setting): split on ",",
// pieces trimmed of blanks, empty pieces dropped, "nats://" put in front of later pieces that
// carry no scheme, port 4222 when none is given, the local machine when no host is given.
// Returns false, leaving *out unspecified, when a piece cannot be parsed or none is left:
// such an address names no usable server. Pure: no resolver, no I/O.
bool ParseNatsAddress(std::string_view address, NatsAddress* out);

}  // namespace util
