// The bus connection secured: TLS with a CA and a client certificate of the operator's choice
// against a nats-server that verifies clients, NKey login, and credentials files against a
// server in operator mode. Keys and JWTs come from tests/tools/nkeys.py, certificates from
// openssl, all in the test's temp directory.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fakeNatsServer.h"
#include "support/fixtures.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/servers.h"
#include "util/natsConnection.h"
#include "util/natsSecurity.h"
#include "util/natsUtil.h"

namespace {

using testing_support::CapturedOutput;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::ReadFile;
using testing_support::RunJob;
using testing_support::RunResult;
using testing_support::TempDir;
using util::NatsConnection;
using util::NatsSecurity;

const std::string kUnknownIssuer =
    "SSL handshake error: 20:unable to get local issuer certificate:depth=0:cert=/CN=localhost:"
    "issuer=/CN=ca";

// The servers and the material, made once for the file's tests.
struct Material {
  TempDir dir;
  testing_support::Pki pki{dir.path()};
  std::string seed, stranger_seed, creds, stranger_creds, broken_creds, garbage;
  std::unique_ptr<NatsServer> tls, nkey, jwt;

  Material() {
    for (const char* what : {"user", "operator"}) {
      RunResult r =
          testing_support::Run({"/usr/bin/python3", EM_NKEYS_SCRIPT, what, dir.path()}, dir.path());
      if (r.status != 0) throw std::runtime_error("nkeys.py: " + r.err);
    }
    seed = dir.path() + "/user.nk";
    creds = dir.path() + "/user.creds";
    stranger_creds = dir.path() + "/stranger.creds";
    const std::string user_pub = Trimmed(ReadFile(dir.path() + "/user.pub"));
    // Another user, unknown to the NKey server.
    std::filesystem::create_directory(dir.path() + "/stranger");
    RunResult r = testing_support::Run(
        {"/usr/bin/python3", EM_NKEYS_SCRIPT, "user", dir.path() + "/stranger"}, dir.path());
    if (r.status != 0) throw std::runtime_error("nkeys.py: " + r.err);
    stranger_seed = dir.path() + "/stranger/user.nk";
    // The JWT's signature cut short: no longer three parts.
    std::string text = ReadFile(creds);
    text.erase(text.find('.', text.find('.') + 1), 10);
    broken_creds = dir.Write("broken.creds", text);
    garbage = dir.Write("garbage.pem", "not a certificate\n");

    const testing_support::Pki& p = pki;
    tls = Server("tls.conf", "tls {\n  cert_file: \"" + p.ip_server_cert + "\"\n  key_file: \"" +
                                 p.ip_server_key + "\"\n  ca_file: \"" + p.ca +
                                 "\"\n  verify: true\n}\n");
    nkey = Server("nkey.conf", "authorization {\n  users = [ { nkey: " + user_pub + " } ]\n}\n");
    jwt = Server("jwt.conf", ReadFile(dir.path() + "/operator.conf"));
  }

  std::unique_ptr<NatsServer> Server(const std::string& name, const std::string& conf) {
    return std::make_unique<NatsServer>(std::vector<std::string>{"-c", dir.Write(name, conf)});
  }
  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

class NatsSecurityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { m_ = new Material; }
  static void TearDownTestSuite() { delete m_; }
  static Material* m_;
};

Material* NatsSecurityTest::m_ = nullptr;

// Settings against the three servers; an empty expected text means connected.
TEST_F(NatsSecurityTest, MaterialAgainstServers) {
  const Material& m = *m_;
  const testing_support::Pki& p = m.pki;
  const std::string dir = m.dir.path();
  const std::string missing = dir + "/missing.pem";
  const std::string tls = "nats://" + m.tls->url();
  const std::string nkey = "nats://" + m.nkey->url();
  const std::string jwt = "nats://" + m.jwt->url();
  struct Case {
    std::string address;
    NatsSecurity security;
    std::string why;
  } cases[] = {
      {tls, {.ca = p.ca, .cert = p.client_cert, .key = p.client_key}, ""},
      // The certificate names localhost, which the address names too.
      {"nats://localhost:" + std::to_string(m.tls->port()),
       {.ca = p.ca, .cert = p.client_cert, .key = p.client_key},
       ""},
      // The server verifies clients.
      // The server verifies clients: it ends the connection after the handshake.
      {tls, {.ca = p.ca}, "nats: Expected 'PONG', got '' (nats.tls.ca " + p.ca + ")"},
      {tls,
       {.ca = p.ca, .cert = p.other_client_cert, .key = p.other_client_key},
       "nats: Expected 'PONG', got '' (nats.tls.ca " + p.ca + ", nats.tls.cert " +
           p.other_client_cert + ")"},
      // The test's CA is not among the system's roots; another CA does not verify the server.
      {tls,
       {.cert = p.client_cert, .key = p.client_key},
       "nats: " + kUnknownIssuer + " (nats.tls.cert " + p.client_cert + ")"},
      {tls,
       {.ca = p.other_ca, .cert = p.client_cert, .key = p.client_key},
       "nats: " + kUnknownIssuer + " (nats.tls.ca " + p.other_ca + ", nats.tls.cert " +
           p.client_cert + ")"},
      {tls, {.ca = missing}, "nats.tls.ca: " + missing + ": no such file or directory"},
      {tls,
       {.ca = m.garbage},
       "nats.tls.ca: " + m.garbage + ": Error loading trusted certificates '" + m.garbage +
           "': no certificate or crl found"},
      {tls,
       {.ca = p.ca, .cert = p.client_cert, .key = dir},
       "nats.tls.key: " + dir + ": is a directory"},
      {tls, {.ca = p.ca, .cert = p.client_cert}, "nats.tls.cert is set without nats.tls.key"},
      {tls,
       {.ca = p.ca, .cert = p.client_cert, .key = p.other_client_key},
       "nats.tls.cert: " + p.client_cert + ", nats.tls.key: " + p.other_client_key +
           ": Error loading private key '" + p.other_client_key + "': key values mismatch"},
      {nkey, {.nkey_seed = m.seed}, ""},
      {nkey,
       {.nkey_seed = m.stranger_seed},
       "nats: Authorization Violation (nats.nkeySeed " + m.stranger_seed + ")"},
      {nkey,
       {.nkey_seed = m.garbage},
       "nats.nkeySeed: " + m.garbage + ": no well-formed user NKey seed"},
      {nkey, {.nkey_seed = missing}, "nats.nkeySeed: " + missing + ": no such file or directory"},
      {jwt, {.credentials = m.creds}, ""},
      {jwt,
       {.credentials = m.stranger_creds},
       "nats: Authorization Violation (nats.credentials " + m.stranger_creds + ")"},
      {jwt,
       {.credentials = m.broken_creds},
       "nats.credentials: " + m.broken_creds + ": no well-formed user JWT"},
      {jwt,
       {.credentials = m.creds, .nkey_seed = m.seed},
       "nats.credentials and nats.nkeySeed are both set: give only one"},
  };
  CapturedOutput err(STDERR_FILENO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string why;
    std::unique_ptr<NatsConnection> conn = NatsConnection::Connect(c.address, &c.security, &why);
    if (c.why.empty()) {
      EXPECT_NE(conn, nullptr) << c.address << " " << why;
    } else {
      EXPECT_EQ(conn, nullptr) << c.address;
      EXPECT_EQ(why, c.why) << c.address;
    }
  }
  EXPECT_EQ(err.Finish(), "");
}

}  // namespace
