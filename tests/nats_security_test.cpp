// The bus connection secured: TLS with a CA and a client certificate of the operator's choice
// against a nats-server that verifies clients, NKey login, and credentials files against a
// server in operator mode. Keys and JWTs come from tests/tools/nkeys.py, certificates from
// openssl, all in the test's temp directory.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fakeNatsServer.h"
#include "support/fixtures.h"
#include "support/lines.h"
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

const std::string kAccess =
    " gives group or others access (give it mode 0600, or 0640 with owner root)";

const std::string kUnknownIssuer =
    "SSL handshake error: 20:unable to get local issuer certificate:depth=0:cert=/CN=localhost:"
    "issuer=/CN=ca";

// The servers and the material, made once for the file's tests.
struct Material {
  TempDir dir;
  testing_support::Pki pki{dir.path()};
  std::string seed, stranger_seed, creds, stranger_creds, broken_creds, garbage;
  std::string seed_crlf, seed_framed, creds_crlf, creds_unframed, seed_world, creds_world,
      key_world, seed_big;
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
    std::string seed_text = ReadFile(seed);
    seed_crlf = dir.Write("crlf.nk", Trimmed(seed_text) + "\r\n");
    seed_framed = dir.Write("framed.nk", "-----BEGIN USER NKEY SEED-----\n" + Trimmed(seed_text) +
                                             "\n------END USER NKEY SEED------\n");
    std::string creds_text = ReadFile(creds);
    std::string crlf;
    for (char c : creds_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    creds_crlf = dir.Write("crlf.creds", crlf);
    // Without its framing lines the JWT is not found.
    std::string unframed;
    for (const std::string& line : Lines(creds_text))
      if (!line.starts_with("---")) unframed += line + "\n";
    creds_unframed = dir.Write("unframed.creds", unframed);
    seed_world = dir.Write("world.nk", seed_text);
    chmod(seed_world.c_str(), 0644);
    creds_world = dir.Write("world.creds", creds_text);
    chmod(creds_world.c_str(), 0644);
    key_world = dir.Write("world.key", ReadFile(pki.client_key));
    chmod(key_world.c_str(), 0644);
    seed_big = dir.Write("big.nk", seed_text + std::string(64 * 1024 + 1 - seed_text.size(), '\n'));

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
      {tls,
       {.ca = p.ca},
       "nats: the server closed the connection after the TLS handshake, as a server does that "
       "requires a client certificate: nats.tls.cert and nats.tls.key are not set (nats.tls.ca " +
           p.ca + ")"},
      {tls,
       {.ca = p.ca, .cert = p.other_client_cert, .key = p.other_client_key},
       "nats: the server closed the connection after the TLS handshake: it did not accept the "
       "client certificate (nats.tls.ca " +
           p.ca + ", nats.tls.cert " + p.other_client_cert + ")"},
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
      // Line ends of CR LF, and the seed between framing lines, are read as the client reads
      // them.
      {nkey, {.nkey_seed = m.seed_crlf}, ""},
      {nkey, {.nkey_seed = m.seed_framed}, ""},
      {jwt, {.credentials = m.creds_crlf}, ""},
      // Secrets kept from group and others, and bounded.
      {nkey,
       {.nkey_seed = m.seed_world},
       "nats.nkeySeed: " + m.seed_world + ": mode 0644" + kAccess},
      {jwt,
       {.credentials = m.creds_world},
       "nats.credentials: " + m.creds_world + ": mode 0644" + kAccess},
      {tls,
       {.ca = p.ca, .cert = p.client_cert, .key = m.key_world},
       "nats.tls.key: " + m.key_world + ": mode 0644" + kAccess},
      {nkey,
       {.nkey_seed = m.seed_big},
       "nats.nkeySeed: " + m.seed_big + ": larger than 64 KiB (65537 bytes)"},
      {jwt,
       {.credentials = m.creds_unframed},
       "nats.credentials: " + m.creds_unframed + ": no well-formed user JWT"},
      // TLS asked for, from a server that does not speak it: no plain connection instead.
      {nkey, {.ca = p.ca}, "nats: Secure Connection not available (nats.tls.ca " + p.ca + ")"},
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
      {tls,
       {.misplaced_tls = "true"},
       "nats.tls: expected a mapping (ca, cert, key), found a value"},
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

// Without the settings, or with an empty nats.tls mapping and empty values, the CONNECT line is
// the one of a connection made without any of this.
TEST(NatsSecurityAbsentTest, ConnectLineUnchanged) {
  testing_support::FakeNatsServer peer(testing_support::FakeNatsPlan{});
  ASSERT_NE(NatsConnection::Connect("nats://" + peer.url()), nullptr);
  const std::string tails[] = {"", "  tls:\n", "  tls: {}\n",
                               "  tls:\n    ca: \"\"\n  credentials: \"\"\n  nkeySeed: ~\n"};
  for (const std::string& tail : tails) {
    std::string err;
    ASSERT_TRUE(
        config::Tree::Parse("nats:\n  url: \"" + peer.url() + "\"\n" + tail, &config::Config, &err))
        << err;
    CapturedOutput out(STDOUT_FILENO);
    util::InitNats();
    EXPECT_EQ(out.Finish(), "============Nats init============\nnats OK！\n") << tail;
    delete util::Nats;
    util::Nats = nullptr;
  }
  config::Config = config::Tree();
  std::vector<testing_support::FakeNatsServer::Session> sessions = peer.Sessions();
  ASSERT_EQ(sessions.size(), 5u);
  const std::string& plain = sessions[0].lines.at(0);
  EXPECT_TRUE(plain.starts_with("CONNECT {\"verbose\":false,\"pedantic\":false,")) << plain;
  EXPECT_NE(plain.find("\"tls_required\":false"), std::string::npos) << plain;
  for (size_t i = 1; i < sessions.size(); ++i) EXPECT_EQ(sessions[i].lines.at(0), plain) << i;
}

// A user name and password (or a token) in nats.url that would go out in clear get a warning;
// with TLS asked for by the address or by a nats.tls file, or without them, none.
TEST(NatsSecurityWarningTest, PlainCredentials) {
  const std::string warning =
      "warning: nats.url holds a user name and password (or a token), which go to the server in "
      "clear without TLS: use tls:// or nats.tls, or an NKey seed or credentials file";
  struct Case {
    std::string url;
    NatsSecurity security;
    bool warned;
  } cases[] = {
      {"u:p@127.0.0.1:4222", {}, true},
      {"token@127.0.0.1:4222", {}, true},
      {"127.0.0.1:4222", {}, false},
      {"127.0.0.1:4222", {.nkey_seed = "/seed"}, false},
      {"u:p@127.0.0.1:4222", {.ca = "/ca.pem"}, false},
      {"u:p@127.0.0.1:4222,tls://127.0.0.1:4223", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util::PlainCredentialsWarning("nats://" + c.url, c.security), c.warned ? warning : "")
        << c.url;
}

// The client library drops a signature whose first byte is zero from its CONNECT, which the
// server then refuses. For this seed the signature of "nonce-00129" begins with zero, the one of
// "nonce-00001" does not: the job holds the first attempt back before it sends anything and
// logs in at the next, with the signature that the server checks. Both login kinds sign alike.
TEST(NatsSecuritySignatureTest, LeadingZeroSignatureNotSent) {
  TempDir dir;
  // The seed of the 32 bytes 0, 1, ..., 31.
  const std::string seed = "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y";
  const std::string pub = "UAB2CB576PHBBPQ5ODORRZ2LYCMWPZGWGCN2KDK7DXOIMZASKUY3RLKK";
  const std::string sig =
      "a5y80_NjMwbWtvRIispHJ9seGxdVnbU1yz4xNXRDklfNbGMv9LSS0hMGCC5IDe-0ofU9MoBjx"
      "ZgmQgusTv8TAQ";
  const std::string jwt = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJ1In0.c2ln";
  const std::string seed_file = dir.Write("user.nk", seed + "\n");
  const std::string creds_file =
      dir.Write("user.creds", "-----BEGIN NATS USER JWT-----\n" + jwt +
                                  "\n------END NATS USER JWT------\n\n"
                                  "-----BEGIN USER NKEY SEED-----\n" +
                                  seed + "\n------END USER NKEY SEED------\n");
  for (const NatsSecurity& security :
       {NatsSecurity{.nkey_seed = seed_file}, NatsSecurity{.credentials = creds_file}}) {
    testing_support::FakeNatsServer peer([](int n) {
      return testing_support::FakeNatsPlan{.nonce = n == 0 ? "nonce-00129" : "nonce-00001"};
    });
    std::string why;
    EXPECT_NE(NatsConnection::Connect("nats://" + peer.url(), &security, &why), nullptr) << why;
    std::vector<testing_support::FakeNatsServer::Session> sessions = peer.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].lines, std::vector<std::string>{});
    ASSERT_FALSE(sessions[1].lines.empty());
    const std::string& connect = sessions[1].lines[0];
    EXPECT_NE(connect.find("\"sig\":\"" + sig + "\""), std::string::npos) << connect;
    EXPECT_NE(connect.find(security.credentials.empty() ? "\"nkey\":\"" + pub + "\""
                                                        : "\"jwt\":\"" + jwt + "\""),
              std::string::npos)
        << connect;
  }
}

// Answers every "AddWarning" request with "ok", connected with the same settings as the job.
class SecuredResponder {
 public:
  SecuredResponder(const std::string& url, const NatsSecurity& security) {
    natsOptions* opts = nullptr;
    EXPECT_EQ(natsOptions_Create(&opts), NATS_OK);
    std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> owner(opts, &natsOptions_Destroy);
    std::string address = "nats://" + url, err;
    EXPECT_EQ(natsOptions_SetURL(opts, address.c_str()), NATS_OK);
    if (security.Any()) {
      EXPECT_TRUE(util::ApplyNatsSecurity(opts, security, &err)) << err;
    }
    EXPECT_EQ(util::ConnectSigned(&nc_, opts), NATS_OK) << nats_GetLastError(nullptr);
    EXPECT_EQ(natsConnection_Subscribe(&sub_, nc_, "AddWarning", &Answer, nullptr), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }
  ~SecuredResponder() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }

 private:
  static void Answer(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    if (const char* reply = natsMsg_GetReply(msg)) natsConnection_PublishString(nc, reply, "ok");
    natsMsg_Destroy(msg);
  }
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

// The settings as config.yaml lines inside the nats mapping.
std::string NatsLines(const NatsSecurity& s) {
  std::string out;
  if (!s.ca.empty() || !s.cert.empty()) {
    out += "  tls:\n";
    if (!s.ca.empty()) out += "    ca: \"" + s.ca + "\"\n";
    if (!s.cert.empty()) out += "    cert: \"" + s.cert + "\"\n    key: \"" + s.key + "\"\n";
  }
  if (!s.credentials.empty()) out += "  credentials: \"" + s.credentials + "\"\n";
  if (!s.nkey_seed.empty()) out += "  nkeySeed: \"" + s.nkey_seed + "\"\n";
  return out;
}

// A full run over each secured bus prints what the run over a plain bus prints. A refused login
// stops start-up with the fixed first line and the reason on the next, and no output of the run
// holds the seed.
TEST_F(NatsSecurityTest, FullRunsAndSecretsKeptOut) {
  EM_REQUIRE_SERVERS(env);
  const Material& m = *m_;
  testing_support::SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("natssec");
  testing_support::RisingReadings(admin, 5);
  auto run = [&](const NatsServer& bus, const NatsSecurity& security) {
    TempDir dir;
    dir.Write("config.yaml", testing_support::ConfigYaml(
                                 env, db, bus.url(),
                                 NatsLines(security) + testing_support::kMonitoringSettings +
                                     "  metricsFile: \"" + dir.path() + "/metrics.prom\"\n"));
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
    r.out += ReadFile(dir.path() + "/log.txt") + ReadFile(dir.path() + "/metrics.prom");
    return r;
  };
  NatsServer plain_bus;
  RunResult plain;
  {
    SecuredResponder service(plain_bus.url(), {});
    plain = run(plain_bus, {});
  }
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find("AddWarning : ok"), std::string::npos) << plain.out;
  const testing_support::Pki& p = m.pki;
  struct Pair {
    const NatsServer& bus;
    NatsSecurity security;
  } pairs[] = {
      {*m.tls, {.ca = p.ca, .cert = p.client_cert, .key = p.client_key}},
      {*m.nkey, {.nkey_seed = m.seed}},
      {*m.jwt, {.credentials = m.creds}},
  };
  for (const Pair& pair : pairs) {
    SecuredResponder service(pair.bus.url(), pair.security);
    RunResult r = run(pair.bus, pair.security);
    EXPECT_EQ(r.status, 0) << r.err;
    // The metrics file's figures of time differ from run to run; the console lines do not.
    EXPECT_EQ(testing_support::WithoutDateTimes(r.out.substr(0, r.out.find("# HELP"))),
              testing_support::WithoutDateTimes(plain.out.substr(0, plain.out.find("# HELP"))));
  }

  struct Refused {
    const NatsServer& bus;
    NatsSecurity security;
    std::string seed_file;
  } refused[] = {
      {*m.nkey, {.nkey_seed = m.stranger_seed}, m.stranger_seed},
      {*m.jwt, {.credentials = m.stranger_creds}, m.stranger_creds},
  };
  for (const Refused& c : refused) {
    RunResult r = run(c.bus, c.security);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 4u) << r.err;
    EXPECT_EQ(err[0], "panic: nats 连接失败！");
    EXPECT_EQ(err[1], "");
    EXPECT_EQ(err[2], "nats: Authorization Violation (" +
                          std::string(c.security.nkey_seed.empty() ? "nats.credentials "
                                                                   : "nats.nkeySeed ") +
                          c.seed_file + ")");
    EXPECT_EQ(err[3], "start-up stopped at stage: message bus");
    // The seed's line, wherever the file holds it.
    std::string seed;
    for (const std::string& line : Lines(ReadFile(c.seed_file)))
      if (line.starts_with("SU")) seed = line;
    ASSERT_FALSE(seed.empty());
    EXPECT_EQ(r.out.find(seed), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(seed), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(seed.substr(2, 20)), std::string::npos);
  }
}

}  // namespace
