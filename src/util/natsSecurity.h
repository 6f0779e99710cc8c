#pragma once

// The optional settings that secure the bus connection: TLS with a CA and a client certificate
// of the operator's choice, and login with an NKey seed or a credentials file (user JWT and
// seed). TLS is done by the client library; the job reads the seed (and the JWT) and signs the
// server's nonce itself.

#include <string>
#include <string_view>

typedef struct __natsOptions natsOptions;
typedef struct __natsConnection natsConnection;

namespace util {

// File names as configured; empty when not set.
struct NatsSecurity {
  std::string ca{};           // nats.tls.ca: trusted CA (instead of the system's roots)
  std::string cert{};         // nats.tls.cert: client certificate chain
  std::string key{};          // nats.tls.key: its private key
  std::string credentials{};  // nats.credentials: a .creds file
  std::string nkey_seed{};    // nats.nkeySeed: a file holding an NKey user seed

  // Set when nats.tls holds a value instead of a mapping ("tls: true"): refused, for it would
  // silently leave the connection plain.
  std::string misplaced_tls{};

  // Whether any setting is given; when none is, the connection is made exactly as without them.
  bool Any() const {
    return !ca.empty() || !cert.empty() || !key.empty() || !credentials.empty() ||
           !nkey_seed.empty() || !misplaced_tls.empty();
  }
  // Whether TLS is asked for by these settings (any of the three TLS files).
  bool Tls() const { return !ca.empty() || !cert.empty() || !key.empty(); }
};

// Reads the five settings from the configuration.
NatsSecurity ReadNatsSecurity();

// Hands the settings to the client's options: TLS on when a TLS file is given, the CA and the
// certificate chain loaded, the credentials file or the seed named. False with *err naming the
// setting and file that cannot be used (missing, unreadable, not a regular file, a certificate
// the library cannot load, a seed or JWT that is not well formed, conflicting settings). No text
// ever holds what a secret file contains.
bool ApplyNatsSecurity(natsOptions* opts, const NatsSecurity& security, std::string* err);

// The warning line for a bus address whose user name and password (or token) would go out in
// clear: set in `address` ("nats://" + nats.url), no piece asks for TLS and no nats.tls file is
// given. Empty otherwise. (An NKey or JWT login signs the server's nonce and gives nothing away.)
std::string PlainCredentialsWarning(std::string_view address, const NatsSecurity& security);

// natsConnection_Connect(), again at once when the job held a signature back that the client
// would have sent wrongly (see natsSecurity.cpp), at most kSignedAttempts times.
inline constexpr int kSignedAttempts = 16;
int ConnectSigned(natsConnection** nc, natsOptions* opts);

// The client's reason for a failed connection made with these settings, and the settings
// involved: e.g. "nats: authorization violation (nats.nkeySeed /etc/em/user.nk)".
std::string NatsSecuredFailureText(int status, const NatsSecurity& security);

}  // namespace util
