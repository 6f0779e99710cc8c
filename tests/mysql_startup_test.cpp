// The database start-up stage of the built job: its stop messages and what runs after it.

#include <gtest/gtest.h>

#include "support/fakeMysql.h"
#include "support/process.h"
#include "support/servers.h"

namespace {

using testing_support::Lines;
using testing_support::RunJob;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::TempDir;

const char kNatsBanner[] = "============Nats init============";

// The configuration of the test servers with the database's host and port replaced.
std::string Yaml(const std::string& host, const std::string& port, const std::string& db,
                 ServersEnv env, const std::string& nats_url) {
  env.mysql_host = host;
  env.mysql_port = port;
  return testing_support::ConfigYaml(env, db, nats_url);
}

TEST(MysqlStartupTest, StopsBeforeTheBusWhenTheDatabaseFails) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  std::string db = admin.CreateDatabase("dbs");
  std::string refused = std::to_string(testing_support::FreePort());
  struct Case {
    std::string yaml;
    std::string first_line;
  } cases[] = {
      {Yaml("127.0.0.1", refused, db, env, env.nats_url),
       "panic: 数据库连接失败，请检查！Can't connect to server on '127.0.0.1' port " + refused +
           ": connection refused"},
      {Yaml("127.0.0.1", "", db, env, env.nats_url),
       "panic: 数据库连接失败，请检查！dial tcp: address 127.0.0.1:: invalid port"},
      {Yaml(env.mysql_host, env.mysql_port, "", env, env.nats_url),
       "panic: 数据库连接失败，请检查！Error 1046 (3D000): No database selected"},
      // Refused before any contact: the port would not even work.
      {Yaml("127.0.0.1", refused, "a/b", env, env.nats_url),
       "panic: 初始化数据库失败，请检查数据库配置是否正确！"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("config.yaml", c.yaml);
    auto r = RunJob(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << c.yaml;
    EXPECT_EQ(Lines(r.err).at(0), c.first_line);
    EXPECT_EQ(r.out.find(kNatsBanner), std::string::npos) << r.out;
  }
}

// An error packet at the probe, with and without the SQL state marker, from a server that takes
// any login.
TEST(MysqlStartupTest, ProbeRefusedWithAndWithoutSqlState) {
  using testing_support::FakeMysql;
  struct Case {
    FakeMysql::Error error;
    std::string first_line;
  } cases[] = {
      {{1234, "", "probe refused"}, "panic: 数据库连接失败，请检查！Error 1234: probe refused"},
      {{1234, "HY000", "probe refused"},
       "panic: 数据库连接失败，请检查！Error 1234 (HY000): probe refused"},
  };
  for (const Case& c : cases) {
    FakeMysql server(FakeMysql::FailAt::kFirstCommand, c.error);
    TempDir dir;
    dir.Write("config.yaml",
              "datasource:\n  host: 127.0.0.1\n  port: " + std::to_string(server.port()) +
                  "\n  dbname: db\n  username: u\n  password: p\n");
    auto r = RunJob(dir.path(), std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err).at(0), c.first_line);
    EXPECT_EQ(r.out.find(kNatsBanner), std::string::npos) << r.out;
  }
}

TEST(MysqlStartupTest, ReachableDatabaseGoesOnToTheBus) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  // A database without tables: the probe's empty list is fine.
  std::string db = admin.CreateDatabase("dbs");
  TempDir dir;
  // Nothing listens for the bus, so the job stops right after the bus banner.
  dir.Write("config.yaml", Yaml("localhost", env.mysql_port, db, env,
                                "127.0.0.1:" + std::to_string(testing_support::FreePort())));
  auto r = RunJob(dir.path(), std::chrono::seconds(60));
  EXPECT_EQ(r.out.rfind(kNatsBanner, 0), 0u) << r.out << r.err;
  EXPECT_EQ(r.err.find("数据库"), std::string::npos) << r.err;
}

}  // namespace
