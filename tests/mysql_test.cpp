// The database handle against the real test MariaDB: connecting, session properties, statements
// with bound text parameters, the text form of values, broken and idle connections.

#include "databases/mysql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "databases/dataTable.h"
#include "databases/errors.h"
#include "databases/rows.h"
#include "databases/values.h"
#include "support/fakeMysql.h"
#include "support/loopbackServer.h"
#include "support/process.h"
#include "support/servers.h"

namespace {

using databases::DataTableName;
using databases::Handle;
using databases::Params;
using databases::Rows;
using databases::Value;
using testing_support::LoopbackServer;
using testing_support::PrivateMariaDb;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;

// ---------------------------------------------------------------------------------------------
// Read forms and the data table name: no server needed.

TEST(ReadFormsTest, Int64) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"60", true, 60},
      {"+60", true, 60},
      {"-60", true, -60},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"60.5", false, 0},
      {" 60", false, 0},
      {"60 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    int64_t out = 12345;
    EXPECT_EQ(databases::ReadInt64(std::string_view(c.text), &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
  }
  int64_t out = 1;
  EXPECT_FALSE(databases::ReadInt64(std::nullopt, &out));
  EXPECT_EQ(out, 1);
}

TEST(ReadFormsTest, Float64) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"23.1", true, 23.1},
      {"-23.1", true, -23.1},
      {"+0.5", true, 0.5},
      {"60", true, 60},
      {"1e20", true, 1e20},
      {"1.5E-3", true, 1.5e-3},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"4.9e-324", true, 4.9e-324},
      {"1e-400", true, 0},  // too small to tell from zero
      {"1e309", false, 0},  // beyond the double range
      {"-1e309", false, 0},
      {"NaN", false, 0},
      {"inf", false, 0},
      {"-infinity", false, 0},
      {"0x1p3", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1,5", false, 0},
  };
  for (const Case& c : cases) {
    double out = 99;
    EXPECT_EQ(databases::ReadFloat64(std::string_view(c.text), &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 99) << c.text;
  }
  double out = 1;
  EXPECT_FALSE(databases::ReadFloat64(std::nullopt, &out));
  EXPECT_EQ(out, 1);
}

TEST(ReadFormsTest, TextAndNullableText) {
  std::string text = "kept";
  EXPECT_FALSE(databases::ReadText(std::nullopt, &text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(databases::ReadText(std::string_view(""), &text));
  EXPECT_EQ(text, "");

  std::optional<std::string> nullable = "kept";
  EXPECT_TRUE(databases::ReadNullableText(std::nullopt, &nullable));
  EXPECT_EQ(nullable, std::nullopt);
  EXPECT_TRUE(databases::ReadNullableText(std::string_view(""), &nullable));
  EXPECT_EQ(nullable, std::optional<std::string>(""));
}

TEST(DataTableNameTest, QuotesTheSerial) {
  EXPECT_EQ(DataTableName("A-01"), "`z_device_data_A-01`");
  EXPECT_EQ(DataTableName("a`b"), "`z_device_data_a``b`");
  EXPECT_EQ(DataTableName("``"), "`z_device_data_`````");
  EXPECT_EQ(DataTableName("x'y\"z"), "`z_device_data_x'y\"z`");
  EXPECT_EQ(DataTableName(""), "`z_device_data_`");
}

TEST(PrepareTest, RefusesBadFormsWithoutContact) {
  EXPECT_EQ(Handle::Prepare(Params{"127.0.0.1", "1", "a/b", "u", "p"}), nullptr);
  EXPECT_EQ(Handle::Prepare(Params{"127.0.0.1", "1", "/", "u", "p"}), nullptr);
  EXPECT_EQ(Handle::Prepare(Params{"127.0.0.1", "1", "db", "u", std::string("p\0q", 3)}), nullptr);
  // Everything else is left to the first contact, even what cannot work.
  EXPECT_NE(Handle::Prepare(Params{}), nullptr);
  EXPECT_NE(Handle::Prepare(Params{"no such host", "x", "a@b?(c)", "", ""}), nullptr);
}

// A server that refuses a client before its greeting (too many connections, host blocked) sends an
// error packet without SQL state; a server of our own plays that server.
TEST(ProbeTest, ErrorWithoutStateBeforeTheGreeting) {
  LoopbackServer server([](int c) {
    std::string payload = std::string("\xff\x10\x04", 3) + "Too many connections";
    std::string packet = {static_cast<char>(payload.size()), 0, 0, 0};
    packet += payload;
    testing_support::SendAll(c, packet);
    close(c);
  });
  auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(server.port()), "", "u", ""});
  std::string err;
  EXPECT_FALSE(h->Exec("show tables", &err));
  EXPECT_EQ(err, "Error 1040: Too many connections");
}

// A server error packet with the SQL state marker, or without it (as a server sends it to a
// client that it takes for one that reads no state), at the login and at the first statement.
TEST(ProbeTest, ServerErrorsWithAndWithoutState) {
  using testing_support::FakeMysql;
  struct Case {
    FakeMysql::FailAt at;
    FakeMysql::Error error;
    std::string err;
  } cases[] = {
      {FakeMysql::FailAt::kFirstCommand, {1234, "", "no state"}, "Error 1234: no state"},
      {FakeMysql::FailAt::kFirstCommand, {1234, "HY000", "general"}, "Error 1234 (HY000): general"},
      {FakeMysql::FailAt::kFirstCommand,
       {1146, "42S02", "no table"},
       "Error 1146 (42S02): no table"},
      {FakeMysql::FailAt::kLogin, {1045, "28000", "denied"}, "Error 1045 (28000): denied"},
      // At the login Connector/C frees the packet together with the connection and keeps only
      // "HY000" in place of the missing state: the two cannot be told apart there.
      {FakeMysql::FailAt::kLogin, {1234, "", "no state"}, "Error 1234 (HY000): no state"},
  };
  for (const Case& c : cases) {
    FakeMysql server(c.at, c.error);
    auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(server.port()), "db", "u", "p"});
    std::string err;
    EXPECT_FALSE(h->Exec("show tables", &err));
    EXPECT_EQ(err, c.err);
    // A later statement on the same connection reads the same.
    if (c.at == FakeMysql::FailAt::kFirstCommand) {
      EXPECT_FALSE(h->Exec("select 1", &err));
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(server.connections(), 1);
    }
  }
}

// A statement new on its connection goes out as its prepare and its execute at once only to a
// MariaDB server. The fake greets as MySQL does, which has no execute for a statement whose
// prepare it has not answered: the prepare goes alone, and its error is the statement's.
TEST(ProbeTest, ToAMysqlServerThePrepareGoesAlone) {
  using testing_support::FakeMysql;
  FakeMysql server(FakeMysql::FailAt::kFirstCommand, {1146, "42S02", "no table"});
  auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(server.port()), "db", "u", "p"});
  databases::Rows rows;
  std::string err;
  EXPECT_FALSE(h->Query("select t_t from z_device_data_A1 where t_id = ?", {"3"}, &rows, &err));
  EXPECT_EQ(err, "Error 1146 (42S02): no table");
  EXPECT_EQ(server.commandsBeforeFirstAnswer(), 1);
}

TEST(ConnectFailureTest, TextsNameTheCause) {
  struct Case {
    int cause;
    std::string text;
  } cases[] = {
      {ECONNREFUSED, "Can't connect to server on 'db.example' port 3306: connection refused"},
      {ETIMEDOUT, "Can't connect to server on 'db.example' port 3306: no answer within 10 s"},
      {EHOSTUNREACH, "Can't connect to server on 'db.example' port 3306: host unreachable"},
      {ENETUNREACH, "Can't connect to server on 'db.example' port 3306: network unreachable"},
      {EADDRNOTAVAIL,
       "Can't connect to server on 'db.example' port 3306: Cannot assign requested address"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(databases::NotConnectedText("db.example", 3306, c.cause, std::chrono::seconds(10)),
              c.text);
  EXPECT_EQ(databases::NoGreetingText("db.example", 3306, std::chrono::seconds(10)),
            "No greeting from server on 'db.example' port 3306 within 10 s");
}

// A listener whose queue of waiting connections is full: new connections are neither accepted
// nor refused.
TEST(ConnectFailureTest, ConnectionThatIsNeverAnsweredTimesOut) {
  int port = 0;
  int listener = testing_support::ListenLoopback(&port, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)!connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(port), "db", "u", "p"});
  std::string err;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->Exec("show tables", &err));
  EXPECT_EQ(err, "Can't connect to server on '127.0.0.1' port " + std::to_string(port) +
                     ": no answer within 10 s");
  // The time limit is spent once: the outage wait has nothing left to add.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
  for (int c : fillers) close(c);
  close(listener);
}

// A server that takes the connection and never greets: stalled, or not a MySQL server at all.
TEST(ConnectFailureTest, ServerThatNeverGreetsTimesOut) {
  int port = 0;
  int listener = testing_support::ListenLoopback(&port);
  auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(port), "db", "u", "p"});
  std::string err;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->Exec("show tables", &err));
  EXPECT_EQ(err,
            "No greeting from server on '127.0.0.1' port " + std::to_string(port) + " within 10 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
  close(listener);
}

// A server that greets like one offering everything (TLS, local files, several statements per
// request) and returns the capability flags of the client's answer.
uint32_t ClientCapabilitiesAfterGreeting() {
  std::atomic<uint32_t> caps{0};
  {
    LoopbackServer server([&](int c) {
      const uint32_t offered = 0xFFFFFFFFu & ~(1u << 5);  // all but compression
      std::string g = "\x0a" + std::string("5.5.5-10.11.0-MariaDB") + '\0';
      g += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + '\0';
      g += {static_cast<char>(offered & 0xff), static_cast<char>((offered >> 8) & 0xff), 45, 2, 0};
      g += {static_cast<char>((offered >> 16) & 0xff), static_cast<char>(offered >> 24), 21};
      g += std::string(10, '\0') + "ijklmnopqrst" + '\0' + "mysql_native_password" + '\0';
      std::string packet = {static_cast<char>(g.size()), 0, 0, 0};
      packet += g;
      testing_support::SendAll(c, packet);
      unsigned char answer[8];
      size_t got = 0;
      while (got < sizeof answer && server.WaitReadable(c)) {
        ssize_t n = read(c, answer + got, sizeof answer - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == sizeof answer)
        caps =
            answer[4] | answer[5] << 8 | answer[6] << 16 | static_cast<uint32_t>(answer[7]) << 24;
      close(c);
    });
    auto h = Handle::Prepare(Params{"127.0.0.1", std::to_string(server.port()), "", "u", ""});
    std::string err;
    EXPECT_FALSE(h->Exec("show tables", &err));
  }
  return caps;
}

TEST(ProbeTest, AsksForNoTlsNoLocalFilesNoMultipleStatements) {
  uint32_t caps = ClientCapabilitiesAfterGreeting();
  ASSERT_NE(caps & 0x200, 0u) << "no answer";  // CLIENT_PROTOCOL_41: a real answer came
  EXPECT_EQ(caps & 0x800, 0u);                 // CLIENT_SSL
  EXPECT_EQ(caps & 0x80, 0u);                  // CLIENT_LOCAL_FILES
  EXPECT_EQ(caps & 0x10000, 0u);               // CLIENT_MULTI_STATEMENTS
}

// ---------------------------------------------------------------------------------------------
// Against the server.

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseServer();
    if (IsSkipped()) return;
    admin_ = std::make_unique<SqlAdmin>(env_);
    db_ = admin_->CreateDatabase("dbt");
  }

  // Takes the shared server's settings into env_; skips the test when there is none.
  virtual void UseServer() { EM_LOAD_SERVERS_OR_SKIP(env_); }

  Params Good() const {
    return Params{env_.mysql_host, env_.mysql_port, db_, env_.mysql_user, env_.mysql_password};
  }
  std::unique_ptr<Handle> Open(const Params& p) {
    auto h = Handle::Prepare(p);
    EXPECT_NE(h, nullptr);
    return h;
  }
  std::unique_ptr<Handle> Open() { return Open(Good()); }

  // The error of the start-up probe with these parameters ("" when it succeeded).
  std::string ProbeError(const Params& p) {
    auto h = Open(p);
    std::string err;
    if (h->Exec("show tables", &err)) return "";
    EXPECT_NE(err, "");
    return err;
  }

  static std::string Scalar(Handle& h, const std::string& sql,
                            const std::vector<std::string>& args = {}) {
    std::vector<std::optional<std::string>> row;
    std::string err;
    EXPECT_TRUE(h.QueryRow(sql, args, &row, &err)) << sql << ": " << err;
    if (row.empty() || !row[0]) return "<null>";
    return *row[0];
  }
  static std::string ConnectionId(Handle& h) { return Scalar(h, "select connection_id()"); }

  // The socket of this process that carries the handle's current connection, found through the
  // client port that the server sees.
  static int HandleSocket(Handle& h) {
    std::string host =
        Scalar(h, "select host from information_schema.processlist where id = connection_id()");
    int port = std::stoi(host.substr(host.rfind(':') + 1));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          addr.sin_family == AF_INET && ntohs(addr.sin_port) == port)
        return fd;
    }
    return -1;
  }

  // Waits until the server has closed the connection on `fd` (its end shows up as readable).
  static bool WaitClosedByServer(int fd, std::chrono::seconds limit) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, static_cast<int>(limit.count() * 1000)) > 0;
  }

  ServersEnv env_;
  std::unique_ptr<SqlAdmin> admin_;
  std::string db_;
};

// The same against a server of the test's own, for tests that change the server's global
// settings (its logs, its plugins).
class PrivateDbTest : public DbTest {
 protected:
  void UseServer() override {
    server_ = std::make_unique<PrivateMariaDb>();
    env_ = server_->env();
  }
  void TearDown() override { admin_.reset(); }

  std::unique_ptr<PrivateMariaDb> server_;
};

TEST_F(DbTest, ProbeFailuresGiveOneLineTexts) {
  Params refused = Good();
  refused.port = std::to_string(testing_support::FreePort());
  Params wrong_password = Good();
  wrong_password.password = "wrong";
  Params unknown_db = Good();
  unknown_db.dbname = db_ + "_missing";
  Params no_db = Good();
  no_db.dbname = "";
  Params no_user = Good();
  no_user.username = "";
  Params ipv6 = refused;
  ipv6.host = "[::1]";

  struct Case {
    Params params;
    std::string err;
  } cases[] = {
      {wrong_password,
       "Error 1045 (28000): Access denied for user 'em'@'127.0.0.1' (using password: YES)"},
      {unknown_db, "Error 1049 (42000): Unknown database '" + db_ + "_missing'"},
      {no_db, "Error 1046 (3D000): No database selected"},
      {no_user, "empty user name: the client library would log in as the system user"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeError(c.params), c.err) << c.params.host;
  // The cause is named, not the errno of the library's pending connect.
  EXPECT_EQ(ProbeError(refused),
            "Can't connect to server on '127.0.0.1' port " + refused.port + ": connection refused");
  EXPECT_EQ(ProbeError(ipv6),
            "Can't connect to server on '::1' port " + refused.port + ": connection refused");

  // The port is taken exactly as configured; the library's default never replaces it.
  for (std::string port : {"", "0", "abc", " 1", "+1", "65536", "99999999999"}) {
    Params p = Good();
    p.port = port;
    EXPECT_EQ(ProbeError(p), "dial tcp: address 127.0.0.1:" + port + ": invalid port") << port;
  }
}

TEST_F(DbTest, ProbeSucceedsOnEmptyDatabaseAndLocalhostMeansTcp) {
  for (std::string host : {"127.0.0.1", "localhost", ""}) {
    Params p = Good();
    p.host = host;
    auto h = Open(p);
    std::string err;
    ASSERT_TRUE(h->Exec("show tables", &err)) << host << ": " << err;
    // A connection over the local socket would show as "localhost" without a port.
    std::string seen =
        Scalar(*h, "select host from information_schema.processlist where id = connection_id()");
    EXPECT_EQ(seen.rfind("127.0.0.1:", 0), 0u) << host << " -> " << seen;
  }
}

TEST_F(PrivateDbTest, RefusesAuthenticationMethodsOutsideTheAllowedOnes) {
  if (admin_->Scalar("select count(*) from information_schema.plugins where plugin_name = "
                     "'ed25519'") == "0") {
    try {
      admin_->Exec("INSTALL SONAME 'auth_ed25519'");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no ed25519 plugin on the server: " << e.what();
    }
  }
  std::string user = db_ + "_ed";
  admin_->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('pw')");
  Params p = Good();
  p.username = user;
  p.password = "pw";
  p.dbname = "";
  EXPECT_EQ(ProbeError(p),
            "authentication method refused by the client (allowed: mysql_native_password, "
            "caching_sha2_password, sha256_password)");
  admin_->Exec("DROP USER '" + user + "'@'%'");
}

TEST_F(DbTest, SessionProperties) {
  auto h = Open();
  EXPECT_EQ(Scalar(*h, "select @@collation_connection"), "utf8mb4_general_ci");
  EXPECT_EQ(Scalar(*h, "select @@character_set_results"), "utf8mb4");
  EXPECT_EQ(Scalar(*h,
                   "select variable_value from information_schema.session_status where "
                   "variable_name = 'Ssl_cipher'"),
            "");
  int fd = HandleSocket(*h);
  ASSERT_GE(fd, 0);
  int keepalive = 0;
  socklen_t len = sizeof keepalive;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
  EXPECT_EQ(keepalive, 1);

  // One statement per request.
  std::string err;
  EXPECT_FALSE(h->Exec("select 1; select 2", &err));
  EXPECT_EQ(err.rfind("Error 1064 (42000): ", 0), 0u) << err;
  // Non-ASCII texts travel unchanged both ways.
  EXPECT_EQ(Scalar(*h, "select ?", {"设备保存时间未设置！"}), "设备保存时间未设置！");
}

TEST_F(PrivateDbTest, ParametersAreBoundNeverWrittenIntoTheStatement) {
  const std::string marker = "mk" + db_;
  const std::string tricky = "it's \"q\" \\ `b` ; -- " + marker;
  admin_->Exec("CREATE TABLE t (s VARCHAR(100))");
  admin_->Exec("INSERT INTO t VALUES ('it''s \"q\" \\\\ `b` ; -- " + marker + "'), ('other')");

  auto h = Open();
  std::string id = ConnectionId(*h);
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  admin_->Exec("SET GLOBAL general_log = 1");
  std::string echoed = Scalar(*h, "select ?", {tricky});
  std::string count = Scalar(*h, "select count(*) from t where s = ?", {tricky});
  std::string none = Scalar(*h, "select count(*) from t where s = ?", {"it's"});
  admin_->Exec("SET GLOBAL general_log = 0");

  EXPECT_EQ(echoed, tricky);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(none, "0");
  std::string where = " from mysql.general_log where thread_id = " + id;
  EXPECT_EQ(admin_->Scalar("select count(*)" + where +
                           " and command_type = 'Prepare' and argument like '%" + marker + "%'"),
            "0");
  EXPECT_NE(admin_->Scalar("select count(*)" + where + " and command_type = 'Prepare'"), "0");
  // The server writes the executed form with the values filled in: the log did see them.
  EXPECT_NE(admin_->Scalar("select count(*)" + where +
                           " and command_type = 'Execute' and argument like '%" + marker + "%'"),
            "0");
  // Nothing goes out as a plain text statement (no session set-up either).
  EXPECT_EQ(admin_->Scalar("select count(*)" + where + " and command_type = 'Query'"), "0");
}

TEST_F(DbTest, DataTablesNamedFromSerials) {
  const std::string serials[] = {"A-01", "we`ird", "it's", "x\"y"};
  for (const std::string& serial : serials) {
    testing_support::CreateDataTable(*admin_, serial);
    admin_->Exec("INSERT INTO " + testing_support::DataTableSql(serial) +
                 " (t_id, t_t, t_rh, t_time) VALUES (3, 21.5, 40, '2023-05-01 08:00:00')");
  }
  auto h = Open();
  for (const std::string& serial : serials)
    EXPECT_EQ(Scalar(*h, "select t_t from " + DataTableName(serial) + " where t_id = ?", {"3"}),
              "21.5")
        << serial;

  std::vector<std::optional<std::string>> row;
  std::string err;
  EXPECT_FALSE(h->QueryRow("select t_t from " + DataTableName("missing"), {}, &row, &err));
  EXPECT_EQ(err, "Error 1146 (42S02): Table '" + db_ + ".z_device_data_missing' doesn't exist");
  // The handle goes on after a failed statement.
  EXPECT_EQ(Scalar(*h, "select 1"), "1");
}

TEST_F(DbTest, ValuesReadAsThePlainQueryTextShowsThem) {
  admin_->Exec(
      "CREATE TABLE v (id INT PRIMARY KEY, f FLOAT, d DOUBLE, f2 FLOAT(6,2), dec3 DECIMAL(10,3), "
      "dt DATETIME, dt3 DATETIME(3), da DATE, ti TIME, ts TIMESTAMP NULL, bi BIGINT, "
      "bu BIGINT UNSIGNED, zf INT(5) ZEROFILL, y YEAR, s VARCHAR(20), tx LONGTEXT)");
  admin_->Exec(
      "INSERT INTO v VALUES "
      "(1, 23.1, 23.1, 23.1, 23.1, '2023-05-01 08:00:00', '2023-05-01 08:00:00.5', "
      "'2023-05-01', '-838:59:59', '2023-05-01 08:00:00', -9223372036854775808, "
      "18446744073709551615, 7, 2023, '', REPEAT('long', 50000)),"
      "(2, 1.23456789, 0.1, -0.5, -0.001, '0000-00-00 00:00:00', '2023-05-01 08:00:00.123', "
      "'0000-00-00', '100:00:00', NULL, 9223372036854775807, 0, 123456, 1999, 'x', 'short'),"
      "(3, 3.4e38, 1e300, 0, 0, '9999-12-31 23:59:59', NULL, '1000-01-01', '00:00:01', NULL, 0, "
      "1, 0, NULL, NULL, NULL),"
      "(4, -1e-20, 2.2250738585072014e-308, 99.99, 1.5, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, REPEAT('again', 30000))");
  const char* columns[] = {
      "f", "d", "f2", "dec3", "dt", "dt3", "da", "ti", "ts", "bi", "bu", "zf", "y", "s", "tx",
      // Computed values carry their own types and scales.
      "f * 2", "d / 3", "round(d, 2)", "dec3 * 1.5", "cast(dt as date)", "dt + interval 1 second",
      "timediff(dt, '2023-01-01 00:00:00')", "date_format(dt, '%Y-%m-%d %H:%i:%s')", "bi div 2",
      "(select avg(d) from v)", "(select sum(f) from v)"};
  auto h = Open();
  for (const char* col : columns) {
    std::string sql = std::string("select ") + col + " from v order by id";
    std::vector<std::optional<std::string>> plain = admin_->Column(sql);
    Rows rows;
    std::string err;
    ASSERT_TRUE(h->Query(sql, {}, &rows, &err)) << err;
    size_t i = 0;
    for (; rows.Next(); ++i) {
      ASSERT_LT(i, plain.size());
      Value v = rows.Get(0);
      EXPECT_EQ(v.has_value(), plain[i].has_value()) << col << " row " << i;
      if (v && plain[i]) {
        EXPECT_EQ(std::string(*v), *plain[i]) << col << " row " << i;
      }
      // The floating-point form (binary for DOUBLE columns) gives the number the text shows.
      double text_value = 0, value = 0;
      bool text_readable = databases::ReadFloat64(plain[i], &text_value);
      EXPECT_EQ(rows.GetFloat64(0, &value), text_readable) << col << " row " << i;
      if (text_readable) {
        EXPECT_EQ(value, text_value) << col << " row " << i;
      }
    }
    EXPECT_EQ(i, plain.size()) << col;
  }

  // FLOAT columns are received as binary floats: over many values of every magnitude, with and
  // without fixed decimals, the number read is the one the text reads as, and the text is the
  // server's.
  {
    admin_->Exec("CREATE TABLE fl (id INT PRIMARY KEY, f FLOAT, f3 FLOAT(9,3), f0 FLOAT(9,0))");
    std::string values;
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int exponent = static_cast<int>(x % 60) - 30;
      const double mantissa = static_cast<double>(x >> 11) / 9007199254740992.0 * 10.0;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%.9ge%d", (x & 1) ? "-" : "", mantissa, exponent);
      // Fixed columns take values they can hold: a few digits before the point.
      char fixed[64];
      std::snprintf(fixed, sizeof fixed, "%s%.6f", (x & 2) ? "-" : "", mantissa * 1000.0);
      if (i > 0) values += ", ";
      values += "(" + std::to_string(i) + ", " + buf + ", " + fixed + ", " + fixed + ")";
    }
    values +=
        ", (3000, 23.1, 23.1, 23.1), (3001, 0.1, 0.1, 0.5), (3002, -0, 99999.999, 1.5), "
        "(3003, 1.17549435e-38, 12.0005, 2.5), (3004, 16777217, -0.0005, -2.5)";
    admin_->Exec("INSERT INTO fl VALUES " + values);
    for (const char* col : {"f", "f3", "f0"}) {
      const std::string sql = std::string("select ") + col + " from fl order by id";
      std::vector<std::optional<std::string>> plain = admin_->Column(sql);
      Rows rows;
      std::string err;
      ASSERT_TRUE(h->Query(sql, {}, &rows, &err)) << err;
      size_t i = 0, wrong = 0;
      for (; rows.Next(); ++i) {
        ASSERT_LT(i, plain.size());
        double text_value = 0, value = 0;
        ASSERT_TRUE(databases::ReadFloat64(plain[i], &text_value)) << col << " row " << i;
        ASSERT_TRUE(rows.GetFloat64(0, &value)) << col << " row " << i;
        Value v = rows.Get(0);
        const bool same = value == text_value && std::signbit(value) == std::signbit(text_value) &&
                          v && std::string(*v) == *plain[i];
        if (!same && ++wrong <= 5)
          ADD_FAILURE() << col << " row " << i << ": text " << *plain[i] << ", read "
                        << (v ? std::string(*v) : "NULL") << " as " << value;
      }
      EXPECT_EQ(i, plain.size()) << col;
      EXPECT_EQ(wrong, 0u) << col;
    }
  }

  // A DOUBLE next to a value that outgrows its buffer: its text is still the server's.
  {
    std::vector<std::optional<std::string>> plain = admin_->Column("select d from v order by id");
    Rows rows;
    std::string err;
    ASSERT_TRUE(h->Query("select tx, d from v order by id", {}, &rows, &err)) << err;
    for (size_t i = 0; rows.Next(); ++i) {
      ASSERT_LT(i, plain.size());
      Value v = rows.Get(1);
      ASSERT_EQ(v.has_value(), plain[i].has_value()) << "row " << i;
      if (v) {
        EXPECT_EQ(std::string(*v), *plain[i]) << "row " << i;
      }
    }
  }

  // The read forms on top: what the server writes as 23.1 reads as 23.1, whatever the storage.
  double t = 0;
  EXPECT_TRUE(databases::ReadFloat64(Scalar(*h, "select f from v where id = 1"), &t));
  EXPECT_EQ(t, 23.1);
  int64_t n = 0;
  EXPECT_TRUE(databases::ReadInt64(Scalar(*h, "select bi from v where id = 1"), &n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(databases::ReadInt64(Scalar(*h, "select bu from v where id = 1"), &n));
  EXPECT_FALSE(databases::ReadInt64(Scalar(*h, "select '60.5'"), &n));
  std::vector<std::optional<std::string>> row;
  std::string err;
  ASSERT_TRUE(h->QueryRow("select s, ts from v where id = 1", {}, &row, &err));
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{"", "2023-05-01 08:00:00"}));
  ASSERT_TRUE(h->QueryRow("select s, tx from v where id = 3", {}, &row, &err));
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(DbTest, ResultsAreReadToTheirEnd) {
  admin_->Exec("CREATE TABLE r (id INT PRIMARY KEY, s VARCHAR(10))");
  admin_->Exec("INSERT INTO r VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto h = Open();
  std::vector<std::optional<std::string>> row = {"untouched"};
  std::string err = "stale";

  // Single-row query: the first row only; no row leaves the row as it was.
  EXPECT_TRUE(h->QueryRow("select s from r order by id", {}, &row, &err));
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{"a"}));
  row = {"untouched"};
  EXPECT_FALSE(h->QueryRow("select s from r where id = ?", {"9"}, &row, &err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{"untouched"}));
  EXPECT_FALSE(h->QueryRow("select nothing from r", {}, &row, &err));
  EXPECT_EQ(err, "Error 1054 (42S22): Unknown column 'nothing' in 'SELECT'");
  EXPECT_FALSE(h->QueryRow("select s from r where id = ?", {}, &row, &err));
  EXPECT_EQ(err, "statement expects 1 parameters, got 0");

  // An unfinished result is read to its end by the next statement, which then runs normally;
  // the first result has ended for its reader.
  Rows first, second;
  ASSERT_TRUE(h->Query("select id from r order by id", {}, &first, &err));
  ASSERT_TRUE(first.Next());
  EXPECT_EQ(first.Get(0), Value("1"));
  ASSERT_TRUE(h->Query("select id from r order by id desc", {}, &second, &err)) << err;
  EXPECT_FALSE(first.Next());
  ASSERT_TRUE(second.Next());
  EXPECT_EQ(second.Get(0), Value("3"));
  // Dropped half-read, and the same statement again on the same connection.
  second = Rows();
  ASSERT_TRUE(h->Query("select id from r order by id desc", {}, &second, &err)) << err;
  int count = 0;
  while (second.Next()) ++count;
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(second.Next());

  // A procedure sends one result per SELECT and a status: all of them are read.
  admin_->Exec("CREATE PROCEDURE two() BEGIN SELECT 1; SELECT 2, 3; END");
  EXPECT_TRUE(h->Exec("call two()", &err)) << err;
  EXPECT_EQ(Scalar(*h, "select 4"), "4");
  ASSERT_TRUE(h->Query("call two()", {}, &second, &err)) << err;
  ASSERT_TRUE(second.Next());
  EXPECT_EQ(second.Get(0), Value("1"));
  EXPECT_FALSE(second.Next());
  EXPECT_EQ(Scalar(*h, "select 5"), "5");
}

TEST_F(DbTest, StatementsArePreparedOncePerConnection) {
  auto h = Open();
  const std::string status =
      "select variable_value from information_schema.session_status where variable_name = "
      "'Com_stmt_prepare'";
  int64_t before = 0, after = 0;
  ASSERT_TRUE(databases::ReadInt64(Scalar(*h, status), &before));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Scalar(*h, "select ? + 1", {std::to_string(i)}), std::to_string(i + 1));
  ASSERT_TRUE(databases::ReadInt64(Scalar(*h, status), &after));
  EXPECT_EQ(after - before, 1);
}

// The server closes the idle connection; the next statement goes out on a new one and succeeds,
// with nothing printed, and is prepared again there.
TEST_F(DbTest, IdleConnectionClosedByServerIsReplaced) {
  auto h = Open();
  const std::string sql = "select ? + 1";
  for (const char* how : {"kill", "wait_timeout"}) {
    EXPECT_EQ(Scalar(*h, sql, {"1"}), "2");
    std::string id = ConnectionId(*h);
    int fd = HandleSocket(*h);
    ASSERT_GE(fd, 0);
    if (std::string(how) == "kill") {
      admin_->Exec("KILL " + id);
    } else {
      std::string err;
      ASSERT_TRUE(h->Exec("SET SESSION wait_timeout = 1", &err)) << err;
    }
    ASSERT_TRUE(WaitClosedByServer(fd, std::chrono::seconds(20))) << how;

    testing_support::CapturedOutput captured_out(STDOUT_FILENO);
    testing_support::CapturedOutput captured_err(STDERR_FILENO);
    std::string value = Scalar(*h, sql, {"41"});
    std::string errout = captured_err.Finish();
    std::string out = captured_out.Finish();
    EXPECT_EQ(value, "42") << how;
    EXPECT_EQ(out, "");
    EXPECT_EQ(errout, "");
    EXPECT_NE(ConnectionId(*h), id) << how;
  }
}

// The connection breaks while rows stream: the result ends, the rows read so far stay as read,
// and the handle goes on with a new connection.
TEST_F(DbTest, ConnectionKilledWhileRowsStream) {
  auto h = Open();
  std::string id = ConnectionId(*h);
  Rows rows;
  std::string err;
  ASSERT_TRUE(h->Query("select seq, repeat('x', 200) from seq_1_to_2000000", {}, &rows, &err))
      << err;
  int64_t read = 0;
  bool in_order = true;
  while (rows.Next()) {
    int64_t seq = 0;
    in_order = in_order && databases::ReadInt64(rows.Get(0), &seq) && seq == read + 1 &&
               rows.Get(1)->size() == 200;
    ++read;
    if (read == 10) admin_->Exec("KILL " + id);
  }
  EXPECT_TRUE(in_order);
  EXPECT_GE(read, 10);
  EXPECT_LT(read, 2000000);
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(Scalar(*h, "select 7"), "7");
  EXPECT_NE(ConnectionId(*h), id);
}

// The connection breaks after a statement was sent: it fails with "invalid connection" and is
// not sent again (sent again, it would have succeeded); the next statement opens a new
// connection.
TEST_F(DbTest, ConnectionBrokenDuringStatement) {
  auto h = Open();
  std::string id = ConnectionId(*h);
  int fd = HandleSocket(*h);
  ASSERT_GE(fd, 0);
  std::thread breaker([&] {
    SqlAdmin watcher(env_);
    for (int i = 0; i < 200; ++i) {
      if (watcher.Scalar("select count(*) from information_schema.processlist where id = " + id +
                         " and info like 'select sleep%'") != "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(fd, SHUT_RDWR);
  });
  std::string err;
  bool ok = h->Exec("select sleep(3)", &err);
  breaker.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "invalid connection");
  EXPECT_EQ(Scalar(*h, "select 5"), "5");
  EXPECT_NE(ConnectionId(*h), id);
}

}  // namespace
