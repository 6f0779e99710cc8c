// The database connection secured by TLS, against a MariaDB of the test's own that holds a
// certificate from a throwaway CA: the four modes against users that require TLS or a client
// certificate, the password taken from a file, and the settings that stop start-up.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "databases/tls.h"
#include "support/fakeMysql.h"
#include "support/fixtures.h"
#include "support/greetingRelay.h"
#include "support/lines.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

namespace {

using testing_support::Lines;
using testing_support::PrivateMariaDb;
using testing_support::ReadFile;
using testing_support::RunJob;
using testing_support::RunResult;
using testing_support::SqlAdmin;
using testing_support::TempDir;

const char kNatsBanner[] = "============Nats init============";
const char kProbeFailed[] = "panic: 数据库连接失败，请检查！";
const char kPrepareFailed[] = "panic: 初始化数据库失败，请检查数据库配置是否正确！";

// One MariaDB with TLS, shared by the cases of this file: users "ssl" (REQUIRE SSL), "x509"
// (REQUIRE X509), "ed" (ed25519, REQUIRE SSL) and "em" (no requirement), and a database "d" holding
// the monitoring tables.
class MysqlTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = new testing_support::Pki(pki_dir_->path());
    db_ = new PrivateMariaDb({"--ssl-ca=" + pki_->ca, "--ssl-cert=" + pki_->server_cert,
                              "--ssl-key=" + pki_->server_key});
    // Granting needs the server's administrator.
    Root(
        "CREATE USER 'ssl'@'%' IDENTIFIED BY 'ssl-secret' REQUIRE SSL;"
        "CREATE USER 'x509'@'%' IDENTIFIED BY 'x509-secret' REQUIRE X509;"
        "GRANT ALL ON *.* TO 'ssl'@'%'; GRANT ALL ON *.* TO 'x509'@'%';"
        "INSTALL SONAME 'auth_ed25519';"
        "CREATE USER 'ed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('ed-secret') REQUIRE SSL;"
        "GRANT ALL ON *.* TO 'ed'@'%';"
        "CREATE DATABASE d CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    SqlAdmin admin(db_->env());
    admin.Exec("USE d");
    testing_support::RisingReadings(admin, 5);
  }
  static void TearDownTestSuite() {
    delete db_;
    delete pki_;
    delete pki_dir_;
  }

  // config.yaml for user `user` on host `host`, with `datasource_extra` lines (indented by two
  // blanks) in the datasource mapping, and `rest` after it.
  static std::string Yaml(const std::string& host, const std::string& user,
                          const std::string& datasource_extra, const std::string& rest) {
    return "datasource:\n  host: \"" + host + "\"\n  port: \"" + db_->env().mysql_port +
           "\"\n  dbname: d\n  username: " + user + "\n" + datasource_extra + rest;
  }
  static std::string Password(const std::string& p) { return "  password: \"" + p + "\"\n"; }
  static std::string Tls(const std::string& mode, const std::string& ca = "",
                         const std::string& cert = "", const std::string& key = "") {
    std::string out = "  tls:\n    mode: " + mode + "\n";
    if (!ca.empty()) out += "    ca: " + ca + "\n";
    if (!cert.empty()) out += "    cert: " + cert + "\n";
    if (!key.empty()) out += "    key: " + key + "\n";
    return out;
  }
  // A bus address where nothing listens: a start-up that gets past the database stops there.
  static std::string DeadBus() {
    return "nats:\n  url: \"127.0.0.1:" + std::to_string(testing_support::FreePort()) + "\"\n";
  }
  // Runs `sql` as the server's administrator, on its socket (which needs no TLS); its output.
  static std::string Root(const std::string& sql) {
    RunResult r = testing_support::Run({"mariadb", "--no-defaults", "--skip-ssl", "-S",
                                        db_->env().mysql_socket, "-uroot", "-N", "-B", "-e", sql},
                                       pki_dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static long SslAccepts() {
    return std::stol(
        Root("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
             "VARIABLE_NAME = 'SSL_ACCEPTS'"));
  }
  static void RequireSecureTransport(bool on) {
    Root(std::string("SET GLOBAL require_secure_transport = ") + (on ? "ON" : "OFF"));
  }

  static TempDir* pki_dir_;
  static testing_support::Pki* pki_;
  static PrivateMariaDb* db_;
};

TempDir* MysqlTlsTest::pki_dir_ = nullptr;
testing_support::Pki* MysqlTlsTest::pki_ = nullptr;
PrivateMariaDb* MysqlTlsTest::db_ = nullptr;

// Without the new settings, or with an empty tls mapping, the login asks for no TLS even from a
// server that offers it: the server counts no TLS handshake.
TEST_F(MysqlTlsTest, AbsentSettingsAskForNoTls) {
  const std::string settings[] = {"", "  tls:\n", "  tls: {}\n",
                                  "  tls:\n    mode: \"\"\n  passwordFile: \"\"\n",
                                  "  tls:\n    mode: disabled\n"};
  for (const std::string& extra : settings) {
    long before = SslAccepts();
    TempDir dir;
    dir.Write("config.yaml",
              Yaml("127.0.0.1", "em", Password(db_->env().mysql_password) + extra, DeadBus()));
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << extra << r.err;
    EXPECT_EQ(SslAccepts(), before) << extra;
  }
  // The same server counts a secured login.
  long before = SslAccepts();
  TempDir dir;
  dir.Write("config.yaml", Yaml("127.0.0.1", "em",
                                Password(db_->env().mysql_password) + Tls("required"), DeadBus()));
  RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
  EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << r.err;
  EXPECT_EQ(SslAccepts(), before + 1);
}

// Modes against server settings and client material. An empty expected text: the database
// stage succeeds (the job goes on to the bus).
TEST_F(MysqlTlsTest, ModesAgainstServerSettings) {
  RequireSecureTransport(true);
  const testing_support::Pki& p = *pki_;
  TempDir files;
  const std::string password_file = files.Write("password", "ssl-secret\n");
  const std::string crlf_file = files.Write("password-crlf", "ssl-secret\r\n");
  const std::string two_breaks = files.Write("password-2", "ssl-secret\n\n");
  const std::string garbage = files.Write("garbage.pem", "not a certificate\n");
  std::filesystem::create_directory(files.path() + "/dir");
  const std::string missing = files.path() + "/missing.pem";
  const std::string other_client =
      " (datasource.tls.mode required: server certificate not checked; client certificate " +
      p.other_client_cert + " with key " + p.other_client_key + ")";
  const std::string ssl = Password("ssl-secret");
  const std::string x509 = Password("x509-secret");
  struct Case {
    std::string host, user, datasource, first_line, second_line;
    // Another text that is right, where the outcome depends on timing.
    std::string or_first_line = "";
    std::vector<std::string> env = {};
  } cases[] = {
      // The server demands TLS; the plain login is refused.
      {"127.0.0.1", "em", Password(db_->env().mysql_password),
       std::string(kProbeFailed) +
           "Error 1045 (28000): Access denied for user 'em'@'127.0.0.1' (using password: YES)",
       ""},
      {"127.0.0.1", "ssl", ssl + Tls("required"), "", ""},
      // An account of the ed25519 method, which the server switches the login to.
      {"127.0.0.1", "ed", Password("ed-secret") + Tls("verify-ca", p.ca), "", ""},
      {"127.0.0.1", "x509", x509 + Tls("required"),
       std::string(kProbeFailed) +
           "Error 1045 (28000): Access denied for user 'x509'@'127.0.0.1' (using password: YES)",
       ""},
      {"127.0.0.1", "x509", x509 + Tls("required", "", p.client_cert, p.client_key), "", ""},
      // A client certificate of another CA: the server refuses it. Under TLS 1.3 it does so
      // after the client's handshake has ended, and its alert may be lost to the connection's
      // reset.
      {"127.0.0.1", "x509", x509 + Tls("required", "", p.other_client_cert, p.other_client_key),
       std::string(kProbeFailed) + "TLS/SSL error: tlsv1 alert unknown ca" + other_client, "",
       std::string(kProbeFailed) +
           "Lost connection to server at 'sending authentication information', system error: "
           "104" +
           other_client},
      {"127.0.0.1", "ssl", ssl + Tls("verify-ca", p.ca), "", ""},
      {"127.0.0.1", "ssl", ssl + Tls("verify-ca", p.other_ca),
       std::string(kProbeFailed) +
           "TLS/SSL error: self-signed certificate in certificate chain (datasource.tls.mode "
           "verify-ca: chain against " +
           p.other_ca + ")",
       ""},
      // The system's roots do not know the test's CA.
      {"127.0.0.1", "ssl", ssl + Tls("verify-ca"),
       std::string(kProbeFailed) +
           "TLS/SSL error: self-signed certificate in certificate chain (datasource.tls.mode "
           "verify-ca: chain against the system's trusted roots)",
       ""},
      {"localhost", "x509", x509 + Tls("verify-identity", p.ca, p.client_cert, p.client_key), "",
       ""},
      // The system's roots as OpenSSL finds them, here named by its variable.
      {"localhost", "ssl", ssl + Tls("verify-identity"), "", "", "", {"SSL_CERT_FILE=" + p.ca}},
      // The certificate names localhost, not the address.
      {"127.0.0.1", "ssl", ssl + Tls("verify-identity", p.ca),
       std::string(kProbeFailed) +
           "TLS/SSL error: Validation of SSL server certificate failed (datasource.tls.mode "
           "verify-identity: chain against " +
           p.ca + ", host name \"127.0.0.1\")",
       ""},
      {"127.0.0.1", "ssl", ssl + Tls("verify-ca", garbage),
       std::string(kProbeFailed) +
           "TLS/SSL error: no certificate or crl found (datasource.tls.mode verify-ca: chain "
           "against " +
           garbage + ")",
       ""},
      // The password from a file, with one line break removed; the second stays.
      {"127.0.0.1", "ssl", "  passwordFile: " + password_file + "\n" + Tls("required"), "", ""},
      {"127.0.0.1", "ssl", "  passwordFile: " + crlf_file + "\n" + Tls("required"), "", ""},
      {"127.0.0.1", "ssl", "  passwordFile: " + two_breaks + "\n" + Tls("required"),
       std::string(kProbeFailed) +
           "Error 1045 (28000): Access denied for user 'ssl'@'127.0.0.1' (using password: YES)",
       ""},
      // Settings that cannot be used stop before any contact.
      {"127.0.0.1", "ssl", ssl + Tls("verify_ca", p.ca), kPrepareFailed,
       "datasource.tls.mode: \"verify_ca\" is not one of disabled, required, verify-ca, "
       "verify-identity"},
      {"127.0.0.1", "ssl", ssl + "  passwordFile: " + password_file + "\n" + Tls("required"),
       kPrepareFailed,
       "datasource.password and datasource.passwordFile are both set: give only one"},
      {"127.0.0.1", "ssl", "  passwordFile: " + missing + "\n" + Tls("required"), kPrepareFailed,
       "datasource.passwordFile: " + missing + ": no such file or directory"},
      {"127.0.0.1", "ssl", ssl + Tls("verify-ca", missing), kPrepareFailed,
       "datasource.tls.ca: " + missing + ": no such file or directory"},
      {"127.0.0.1", "x509", x509 + Tls("required", "", p.client_cert, files.path() + "/dir"),
       kPrepareFailed, "datasource.tls.key: " + files.path() + "/dir: is a directory"},
      {"127.0.0.1", "x509", x509 + Tls("required", "", p.client_cert), kPrepareFailed,
       "datasource.tls.cert is set without datasource.tls.key"},
      // A value in place of the mapping, and certificates without a mode, would give a plain
      // connection.
      {"127.0.0.1", "ssl", ssl + "  tls: required\n", kPrepareFailed,
       "datasource.tls: expected a mapping (mode, ca, cert, key), found a value"},
      {"127.0.0.1", "ssl", ssl + "  tls:\n    ca: " + p.ca + "\n", kPrepareFailed,
       "datasource.tls.ca is set without datasource.tls.mode: set it to required, verify-ca or "
       "verify-identity (or disabled)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.yaml", Yaml(c.host, c.user, c.datasource, DeadBus()));
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60), c.env);
    std::vector<std::string> err = Lines(r.err);
    if (c.first_line.empty()) {
      EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << c.datasource << r.err;
      EXPECT_EQ(r.err.find("数据库"), std::string::npos) << c.datasource << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.datasource;
    EXPECT_EQ(r.out, "") << c.datasource;
    ASSERT_GE(err.size(), 3u) << c.datasource;
    if (c.or_first_line.empty() || err[0] != c.or_first_line) {
      EXPECT_EQ(err[0], c.first_line) << c.datasource;
    }
    // After an empty line, the setting that cannot be used (when one is to blame), then the
    // stage's diagnostic line.
    EXPECT_EQ(err[1], "") << c.datasource;
    EXPECT_EQ(err[2], c.second_line.empty() ? "start-up stopped at stage: database" : c.second_line)
        << c.datasource;
  }
  RequireSecureTransport(false);
}

// A server without TLS: a secured mode is refused, never served in plain text, before anything
// goes to it after its greeting (see NothingSentToServerHidingTls).
TEST_F(MysqlTlsTest, ServerWithoutTlsIsRefused) {
  EM_REQUIRE_SERVERS(env);
  for (const char* mode : {"required", "verify-ca", "verify-identity"}) {
    TempDir dir;
    const std::string ca = mode == std::string("required") ? "" : pki_->ca;
    dir.Write("config.yaml", "datasource:\n  host: \"" + env.mysql_host + "\"\n  port: \"" +
                                 env.mysql_port + "\"\n  dbname: \"" + env.mysql_db +
                                 "\"\n  username: \"" + env.mysql_user + "\"\n" +
                                 Password(env.mysql_password) + Tls(mode, ca) + DeadBus());
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(Lines(r.err).at(0).rfind(std::string(kProbeFailed) +
                                           "TLS/SSL error: SSL is required, but the server does "
                                           "not support it (datasource.tls.mode " +
                                           mode,
                                       0),
              0u)
        << r.err;
  }
}

// Secret files are checked as trusted clients check them before anything is read from them: kept
// from group and others (root's file may be read by its group), bounded in size, and a password
// file must hold a password without NUL bytes. Each refusal stops with one line naming the
// setting, the file (control characters escaped) and what is wrong. An inline password in a
// config.yaml that others may read gets one warning line and the run goes on.
TEST_F(MysqlTlsTest, SecretFilesCheckedAtStartUp) {
  const testing_support::Pki& p = *pki_;
  TempDir files;
  auto file = [&](const std::string& name, const std::string& content, mode_t mode,
                  uid_t owner = 0) {
    std::string path = files.Write(name, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  };
  const std::string good = file("good", "ssl-secret\n", 0600);
  const std::string root_group = file("root-group", "ssl-secret\n", 0640);
  const std::string world = file("world", "ssl-secret\n", 0644);
  const std::string group_write = file("group-write", "ssl-secret\n", 0660);
  const std::string user_group = file("user-group", "ssl-secret\n", 0640, 65534);
  const std::string big = file("big", std::string(64 * 1024 + 1, 'x'), 0600);
  const std::string at_limit = file("at-limit", std::string(64 * 1024, 'x'), 0600);
  const std::string empty = file("empty", "", 0600);
  const std::string only_break = file("only-break", "\n", 0600);
  const std::string nul = file("nul", std::string("ssl\0secret\n", 11), 0600);
  const std::string key_world = files.path() + "/client.key";
  std::filesystem::copy_file(p.client_key, key_world);
  chmod(key_world.c_str(), 0644);
  const std::string big_ca = file("big-ca.pem", std::string(4 * 1024 * 1024 + 1, 'x'), 0644);
  const std::string stop = "start-up stopped at stage: database";
  const std::string access =
      " gives group or others access (give it mode 0600, or 0640 with "
      "owner root)";
  struct Case {
    std::string datasource, line;  // line: the reason of the stop; empty: the login goes on
  } cases[] = {
      {"  passwordFile: " + good + "\n", ""},
      {"  passwordFile: " + root_group + "\n", ""},
      {"  passwordFile: " + world + "\n",
       "datasource.passwordFile: " + world + ": mode 0644" + access},
      {"  passwordFile: " + group_write + "\n",
       "datasource.passwordFile: " + group_write + ": mode 0660" + access},
      {"  passwordFile: " + user_group + "\n",
       "datasource.passwordFile: " + user_group + ": mode 0640" + access},
      {"  passwordFile: " + big + "\n",
       "datasource.passwordFile: " + big + ": larger than 64 KiB (65537 bytes)"},
      // At the limit it is read, and is the wrong password.
      {"  passwordFile: " + at_limit + "\n", "-"},
      {"  passwordFile: " + empty + "\n",
       "datasource.passwordFile: " + empty + ": holds no password"},
      {"  passwordFile: " + only_break + "\n",
       "datasource.passwordFile: " + only_break + ": holds no password"},
      {"  passwordFile: " + nul + "\n", "datasource.passwordFile: " + nul + ": holds a NUL byte"},
      {"  password: \"ssl\\0secret\"\n", "datasource.password: holds a NUL byte"},
      {"  passwordFile: \"" + files.path() + "/a\\nforged\"\n",
       "datasource.passwordFile: " + files.path() + "/a\\x0aforged: no such file or directory"},
      {Password("ssl-secret") + Tls("required", "", p.client_cert, key_world),
       "datasource.tls.key: " + key_world + ": mode 0644" + access},
      {Password("ssl-secret") + Tls("verify-ca", big_ca),
       "datasource.tls.ca: " + big_ca + ": larger than 4096 KiB (4194305 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datasource);
    TempDir dir;
    const std::string tls = c.datasource.find("tls:") == std::string::npos ? Tls("required") : "";
    dir.Write("config.yaml", Yaml("127.0.0.1", "ssl", c.datasource + tls, DeadBus()));
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
    std::vector<std::string> err = Lines(r.err);
    if (c.line.empty()) {
      EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << r.err;
      EXPECT_EQ(r.err.find("数据库"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(err.size(), 3u) << r.err;
    if (c.line == "-") {
      EXPECT_EQ(err[0], std::string(kProbeFailed) +
                            "Error 1045 (28000): Access denied for user "
                            "'ssl'@'127.0.0.1' (using password: YES)");
      continue;
    }
    EXPECT_EQ(err[0], kPrepareFailed);
    EXPECT_EQ(err[1], "");
    EXPECT_EQ(err[2], c.line);
    EXPECT_EQ(err.size(), 4u) << r.err;
  }

  // The inline password, in a file that others may read and in one they may not.
  for (mode_t mode : {0644, 0600}) {
    TempDir dir;
    const std::string config =
        dir.Write("config.yaml",
                  Yaml("127.0.0.1", "ssl", Password("ssl-secret") + Tls("required"), DeadBus()));
    chmod(config.c_str(), mode);
    RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << r.err;
    std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    if (mode == 0644)
      EXPECT_EQ(err[0],
                "warning: config.yaml holds datasource.password and others may read it: give the "
                "file mode 0600 (or 0640), or move the password to datasource.passwordFile");
    else
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  }
}

// A relay that hides the server's TLS from the job (it clears the SSL capability in the greeting)
// gets nothing after the greeting under every secured mode: no user name, no answer to the
// scramble, no attributes; the job closes the connection. The same relay passing everything
// through carries the secured login to the end. The relay hides the method negotiation too in
// one case: without it the library would log in with mysql_native_password at once.
TEST_F(MysqlTlsTest, NothingSentToServerHidingTls) {
  const testing_support::Pki& p = *pki_;
  const uint32_t kSsl = 0x800;
  const uint32_t kPluginAuth = 0x80000;
  struct Mode {
    std::string mode, host, ca;
  } modes[] = {{"required", "127.0.0.1", ""},
               {"verify-ca", "127.0.0.1", p.ca},
               {"verify-identity", "localhost", p.ca}};
  for (const Mode& m : modes) {
    for (uint32_t hide : {kSsl, kSsl | kPluginAuth, 0u}) {
      SCOPED_TRACE(m.mode + " hiding " + std::to_string(hide));
      testing_support::GreetingRelay relay(std::stoi(db_->env().mysql_port), hide);
      TempDir dir;
      dir.Write("config.yaml", "datasource:\n  host: \"" + m.host + "\"\n  port: \"" +
                                   std::to_string(relay.port()) +
                                   "\"\n  dbname: d\n  username: ssl\n" + Password("ssl-secret") +
                                   Tls(m.mode, m.ca) + DeadBus());
      RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
      std::vector<testing_support::GreetingRelay::Session> sessions =
          relay.Sessions(1, std::chrono::seconds(10));
      ASSERT_EQ(sessions.size(), 1u);
      if (hide == 0) {
        EXPECT_EQ(Lines(r.out).at(0), kNatsBanner) << r.err;
        EXPECT_NE(sessions[0].from_client, "");
        continue;
      }
      EXPECT_EQ(r.status, 2);
      const std::string checks =
          m.mode == "required" ? ": server certificate not checked)"
                               : ": chain against " + p.ca +
                                     (m.mode == "verify-ca" ? ")" : ", host name \"localhost\")");
      // Without the method negotiation the library gives up on the greeting itself.
      EXPECT_EQ(Lines(r.err).at(0),
                std::string(kProbeFailed) +
                    (hide == kSsl ? "TLS/SSL error: SSL is required, but the server does not "
                                    "support it (datasource.tls.mode " +
                                        m.mode + checks
                                  : "Error in server handshake"));
      EXPECT_EQ(sessions[0].from_client.size(), 0u);
      EXPECT_TRUE(sessions[0].client_closed);
    }
  }
}

// The same against a MySQL 8 peer whose account uses caching_sha2_password, by its fast path and
// by its full path (where the client sends the password itself): hidden TLS gets nothing after
// the greeting; passed through, every mode logs in (the peer then fails the first statement).
TEST_F(MysqlTlsTest, NothingSentToMysql8HidingTls) {
  using testing_support::FakeMysql;
  const testing_support::Pki& p = *pki_;
  const uint32_t kSsl = 0x800;
  struct Mode {
    std::string mode, host, ca;
  } modes[] = {{"required", "127.0.0.1", ""},
               {"verify-ca", "127.0.0.1", p.ca},
               {"verify-identity", "localhost", p.ca}};
  const std::string logged_in = std::string(kProbeFailed) + "Error 1105 (HY000): logged in";
  for (bool full : {false, true}) {
    FakeMysql peer(FakeMysql::FailAt::kFirstCommand, {1105, "HY000", "logged in"},
                   {p.server_cert, p.server_key, "sha2-secret", full});
    for (const Mode& m : modes) {
      for (uint32_t hide : {kSsl, 0u}) {
        for (const std::string password : {"sha2-secret", "wrong"}) {
          if (hide != 0 && password == "wrong") continue;
          SCOPED_TRACE(m.mode + (full ? " full" : " fast") + " hiding " + std::to_string(hide) +
                       " " + password);
          testing_support::GreetingRelay relay(peer.port(), hide);
          TempDir dir;
          dir.Write("config.yaml", "datasource:\n  host: \"" + m.host + "\"\n  port: \"" +
                                       std::to_string(relay.port()) +
                                       "\"\n  dbname: d\n  username: sha2\n" + Password(password) +
                                       Tls(m.mode, m.ca) + DeadBus());
          RunResult r = RunJob(dir.path(), std::chrono::seconds(60));
          std::vector<testing_support::GreetingRelay::Session> sessions =
              relay.Sessions(1, std::chrono::seconds(10));
          ASSERT_EQ(sessions.size(), 1u);
          EXPECT_EQ(r.status, 2);
          if (hide == 0) {
            EXPECT_EQ(Lines(r.err).at(0),
                      password == "wrong"
                          ? std::string(kProbeFailed) + "Error 1045 (28000): Access denied"
                          : logged_in)
                << r.err;
            continue;
          }
          EXPECT_EQ(Lines(r.err).at(0).rfind(std::string(kProbeFailed) +
                                                 "TLS/SSL error: SSL is required, but the server "
                                                 "does not support it (datasource.tls.mode " +
                                                 m.mode,
                                             0),
                    0u)
              << r.err;
          EXPECT_EQ(sessions[0].from_client.size(), 0u);
          EXPECT_TRUE(sessions[0].client_closed);
        }
      }
    }
  }
}

// A self-signed certificate from openssl for subject CN=`cn` with the alternative names `san`
// ("" for none), in directory `dir`; its path.
std::string SelfSigned(const TempDir& dir, const std::string& name, const std::string& cn,
                       const std::string& san) {
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:P-256",
                                   "-nodes",
                                   "-keyout",
                                   name + ".key",
                                   "-out",
                                   name + ".pem",
                                   "-subj",
                                   "/CN=" + cn,
                                   "-days",
                                   "2"};
  if (!san.empty()) {
    argv.push_back("-addext");
    argv.push_back("subjectAltName=" + san);
  }
  RunResult r = testing_support::Run(argv, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.path() + "/" + name + ".pem";
}

// Host names under verify-identity, checked by the job more strictly than by the client
// library, which accepts an IP address named by the common name or by a DNS name, and partial
// wildcards.
TEST(CertificateNamesHostTest, StrictMatching) {
  TempDir dir;
  struct Case {
    std::string cn, san, host;
    bool match;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1", false},
      {"x", "DNS:127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "IP:127.0.0.1", "127.0.0.1", true},
      {"x", "IP:::1", "::1", true},
      {"x", "IP:127.0.0.2", "127.0.0.1", false},
      {"x", "DNS:d*.example.test", "db.example.test", false},
      {"x", "DNS:*.example.test", "db.example.test", true},
      {"x", "DNS:*.example.test", "a.db.example.test", false},
      {"x", "DNS:*.example.test", "example.test", false},
      {"db.example.test", "DNS:other.test", "db.example.test", false},
      {"db.example.test", "IP:127.0.0.1", "db.example.test", false},
      {"db.example.test", "", "db.example.test", true},
      {"x", "DNS:localhost", "LOCALHOST", true},
      {"x", "DNS:localhost", "localhost.", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn + " " + c.san + " " + c.host);
    std::string name = "c";  // appended, not "c" + ...: g++ 12 warns wrongly (-Wrestrict) there
    name += std::to_string(n++);
    const std::string path = SelfSigned(dir, name, c.cn, c.san);
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(databases::CertificateNamesHost(cert, c.host), c.match);
    X509_free(cert);
  }
}

// The check at work: a peer whose certificate, from the trusted CA, names 127.0.0.1 in its
// common name only is refused under verify-identity, and served under verify-ca; one that names
// it as an iPAddress alternative name is served under verify-identity.
TEST_F(MysqlTlsTest, HostNameCheckedStrictly) {
  using testing_support::FakeMysql;
  const testing_support::Pki& p = *pki_;
  TempDir dir;
  RunResult r =
      testing_support::Run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            "cn.key", "-out", "cn.csr", "-subj", "/CN=127.0.0.1"},
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = testing_support::Run(
      {"/usr/bin/openssl", "x509", "-req", "-in", "cn.csr", "-CA", p.ca, "-CAkey",
       pki_dir_->path() + "/ca.key", "-CAcreateserial", "-out", "cn.pem", "-days", "2"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  FakeMysql peer(FakeMysql::FailAt::kFirstCommand, {1105, "HY000", "logged in"},
                 {dir.path() + "/cn.pem", dir.path() + "/cn.key", "sha2-secret", false});
  for (const std::string mode : {"verify-ca", "verify-identity"}) {
    TempDir run;
    run.Write("config.yaml", "datasource:\n  host: \"127.0.0.1\"\n  port: \"" +
                                 std::to_string(peer.port()) +
                                 "\"\n  dbname: d\n  username: sha2\n" + Password("sha2-secret") +
                                 Tls(mode, p.ca) + DeadBus());
    RunResult job = RunJob(run.path(), std::chrono::seconds(60));
    EXPECT_EQ(
        Lines(job.err).at(0),
        std::string(kProbeFailed) +
            (mode == "verify-ca" ? "Error 1105 (HY000): logged in"
                                 : "TLS/SSL error: Validation of SSL server certificate failed "
                                   "(datasource.tls.mode verify-identity: chain against " +
                                       p.ca + ", host name \"127.0.0.1\")"));
  }
  FakeMysql ip_peer(FakeMysql::FailAt::kFirstCommand, {1105, "HY000", "logged in"},
                    {p.ip_server_cert, p.ip_server_key, "sha2-secret", false});
  TempDir run;
  run.Write("config.yaml", "datasource:\n  host: \"127.0.0.1\"\n  port: \"" +
                               std::to_string(ip_peer.port()) +
                               "\"\n  dbname: d\n  username: sha2\n" + Password("sha2-secret") +
                               Tls("verify-identity", p.ca) + DeadBus());
  RunResult job = RunJob(run.path(), std::chrono::seconds(60));
  EXPECT_EQ(Lines(job.err).at(0), std::string(kProbeFailed) + "Error 1105 (HY000): logged in");
}

// A full run over the secured connection prints what the plain run prints; a failing secured
// run shows the password from the file nowhere.
TEST_F(MysqlTlsTest, FullRunAndSecretKeptOut) {
  testing_support::NatsServer bus;
  testing_support::Responder service(bus.url());
  const std::string rest =
      "nats:\n  url: \"" + bus.url() + "\"\n" + testing_support::kMonitoringSettings;
  TempDir plain;
  plain.Write("config.yaml", Yaml("127.0.0.1", "em", Password(db_->env().mysql_password), rest));
  RunResult a = RunJob(plain.path(), std::chrono::seconds(60));
  ASSERT_EQ(a.status, 0) << a.err;

  TempDir secured;
  const std::string secret = "x509-secret";
  std::string pw = secured.Write("pw", secret + "\n");
  secured.Write("config.yaml",
                Yaml("localhost", "x509",
                     "  passwordFile: " + pw + "\n" +
                         Tls("verify-identity", pki_->ca, pki_->client_cert, pki_->client_key),
                     rest));
  RunResult b = RunJob(secured.path(), std::chrono::seconds(60));
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(testing_support::WithoutDateTimes(b.out), testing_support::WithoutDateTimes(a.out));
  EXPECT_NE(a.out.find("AddWarning : "), std::string::npos) << a.out;

  // Failing at the login, after the password was read.
  TempDir failing;
  pw = failing.Write("pw", secret + "\n");
  failing.Write(
      "config.yaml",
      Yaml("127.0.0.1", "x509", "  passwordFile: " + pw + "\n" + Tls("verify-identity", pki_->ca),
           rest + "  metricsFile: " + failing.path() + "/metrics.prom\n"));
  RunResult c = RunJob(failing.path(), std::chrono::seconds(60));
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(Lines(c.err).at(0).rfind(kProbeFailed, 0), 0u) << c.err;
  for (const std::string& text : {c.out, c.err, ReadFile(failing.path() + "/log.txt"),
                                  ReadFile(failing.path() + "/metrics.prom")})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(ReadFile(failing.path() + "/metrics.prom"), "");
}

}  // namespace
