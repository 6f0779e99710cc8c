#include "support/servers.h"

#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {

bool ServersEnv::Load(ServersEnv* out) {
  out->mysql_host = Env("EM_MYSQL_HOST");
  out->mysql_port = Env("EM_MYSQL_PORT");
  out->mysql_user = Env("EM_MYSQL_USER");
  out->mysql_password = Env("EM_MYSQL_PASSWORD");
  out->mysql_db = Env("EM_MYSQL_DB");
  out->mysql_socket = Env("EM_MYSQL_SOCKET");
  out->nats_port = Env("EM_NATS_PORT");
  out->nats_url = Env("EM_NATS_URL");
  out->nats_server = Env("EM_NATS_SERVER");
  if (out->nats_server.empty()) out->nats_server = "nats-server";
  return !out->mysql_port.empty() && !out->nats_port.empty();
}

NatsServer::NatsServer(const std::vector<std::string>& extra_args) : args_(extra_args) {
  Start(-1);
}

void NatsServer::Restart() { Start(port_); }

// Port -1 lets nats-server choose a free port as it binds, so no other process can take the
// port between the choice and the bind. The server writes its ports file once it listens, named
// after its own PID: unlike a successful connection to the port, that proves the listener is
// this server and not another one that happens to have the port.
void NatsServer::Start(int port) {
  std::string bin = Env("EM_NATS_SERVER");
  if (bin.empty()) bin = "nats-server";
  std::vector<std::string> argv = {
      bin, "-a", "127.0.0.1", "-p", std::to_string(port), "--ports_file_dir", dir_.path()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  proc_ = Background(argv, dir_.path() + "/log");
  std::string suffix = "_";
  suffix += std::to_string(proc_.pid()) + ".ports";
  std::string ports;
  bool running = true;
  Eventually(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
          if (e.path().filename().string().ends_with(suffix)) ports = ReadFile(e.path());
        // The file is written in one piece; an empty read is one made before that.
        return ports.find(']') != std::string::npos || !(running = proc_.Running());
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  // {"nats":["nats://127.0.0.1:<port>"]}, tls:// when the server requires TLS
  const std::string marker = "://127.0.0.1:";
  const size_t at = ports.find(marker);
  if (!running || at == std::string::npos)
    throw std::runtime_error("nats-server did not start: " + ReadFile(dir_.path() + "/log"));
  port_ = std::stoi(ports.substr(at + marker.size()));
}

struct SqlAdmin::Impl {
  MYSQL* conn = nullptr;
  ~Impl() {
    if (conn) mysql_close(conn);
  }
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + mysql_error(conn));
  }
};

SqlAdmin::SqlAdmin(const ServersEnv& env) : impl_(new Impl) {
  impl_->conn = mysql_init(nullptr);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(impl_->conn, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(impl_->conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(impl_->conn, env.mysql_host.c_str(), env.mysql_user.c_str(),
                          env.mysql_password.c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(env.mysql_port)), nullptr,
                          CLIENT_MULTI_STATEMENTS))
    impl_->Fail("connect");
}

SqlAdmin::~SqlAdmin() {
  for (const auto& db : created_) {
    std::string sql = "DROP DATABASE IF EXISTS `" + db + "`";
    mysql_query(impl_->conn, sql.c_str());
  }
}

void SqlAdmin::Exec(const std::string& sql) {
  if (mysql_query(impl_->conn, sql.c_str()) != 0) impl_->Fail("exec [" + sql.substr(0, 200) + "]");
  do {
    MYSQL_RES* res = mysql_store_result(impl_->conn);
    if (res)
      mysql_free_result(res);
    else if (mysql_errno(impl_->conn))
      impl_->Fail("exec [" + sql.substr(0, 200) + "]");
  } while (mysql_next_result(impl_->conn) == 0);
  if (mysql_errno(impl_->conn)) impl_->Fail("exec [" + sql.substr(0, 200) + "]");
}

std::vector<std::optional<std::string>> SqlAdmin::Column(const std::string& sql) {
  if (mysql_query(impl_->conn, sql.c_str()) != 0) impl_->Fail("query [" + sql + "]");
  MYSQL_RES* res = mysql_store_result(impl_->conn);
  std::vector<std::optional<std::string>> out;
  if (!res) return out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    if (row[0])
      out.emplace_back(std::string(row[0], len[0]));
    else
      out.emplace_back(std::nullopt);
  }
  mysql_free_result(res);
  return out;
}

std::string SqlAdmin::Scalar(const std::string& sql) {
  auto col = Column(sql);
  if (col.empty() || !col[0]) return "";
  return *col[0];
}

std::string SqlAdmin::CreateDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  Exec("DROP DATABASE IF EXISTS `" + name + "`");
  Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  created_.push_back(name);
  if (mysql_select_db(impl_->conn, name.c_str()) != 0) impl_->Fail("use");
  return name;
}

PrivateMariaDb::PrivateMariaDb(const std::vector<std::string>& extra_args) {
  const std::string data = dir_.path() + "/data";
  // A temp directory of its own: a starting server removes the temporary tables it finds in its
  // temp directory, so servers sharing /tmp delete each other's while they bootstrap.
  const std::string tmp = dir_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> install = {
      "mariadb-install-db", "--no-defaults",  "--auth-root-authentication-method=normal",
      "--datadir=" + data,  "--skip-test-db", "--tmpdir=" + tmp};
  std::vector<std::string> user_opt;
  if (geteuid() == 0) user_opt.push_back("--user=root");
  install.insert(install.end(), user_opt.begin(), user_opt.end());
  // The bootstrap has been seen to fail now and then on a machine loaded with servers starting
  // side by side; a fresh attempt on an empty data directory goes through.
  RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    r = Run(install, dir_.path(), std::chrono::seconds(120));
    if (r.status == 0) break;
  }
  if (r.status != 0) throw std::runtime_error("mariadb-install-db: " + r.err + r.out);

  env_.mysql_host = "127.0.0.1";
  env_.mysql_user = "em";
  env_.mysql_password = "em-private-password";
  env_.mysql_socket = dir_.path() + "/mysqld.sock";
  // The init file runs before the first connection is served, so the user exists as soon as
  // the server answers; run again on the same data directory after a restart, it must not fail
  // on what it made the first time.
  std::string init = dir_.Write(
      "init.sql",
      "CREATE USER IF NOT EXISTS 'em'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('" +
          env_.mysql_password + "');\nGRANT ALL PRIVILEGES ON *.* TO 'em'@'%';\n");
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + env_.mysql_socket,
                                   "--pid-file=" + dir_.path() + "/mysqld.pid",
                                   "--log-error=" + dir_.path() + "/error.log",
                                   "--init-file=" + init,
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--skip-log-bin"};
  argv.insert(argv.end(), user_opt.begin(), user_opt.end());
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv_ = argv;
  // The port is chosen before mariadbd binds it, so another process may take it in between;
  // the server then stops at once, and another port is tried.
  for (int attempt = 1;; ++attempt) {
    env_.mysql_port = std::to_string(FreePort());
    try {
      Start();
      return;
    } catch (const std::exception&) {
      if (attempt == 3 ||
          ReadFile(dir_.path() + "/error.log").find("Bind on TCP/IP port") == std::string::npos)
        throw;
      std::filesystem::remove(dir_.path() + "/error.log");
    }
  }
}

void PrivateMariaDb::Start() {
  const int port = std::stoi(env_.mysql_port);
  std::vector<std::string> argv = argv_;
  argv.push_back("--port=" + env_.mysql_port);
  proc_ = Background(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    if (WaitForPort(port, std::chrono::milliseconds(200))) {
      try {
        // Another private server on the port would take the same login: only the socket
        // path tells this one apart.
        SqlAdmin probe(env_);
        if (probe.Scalar("SELECT @@socket") == env_.mysql_socket) break;
      } catch (const std::exception&) {
      }
    }
    if (!proc_.Running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("private mariadbd did not start: " +
                               ReadFile(dir_.path() + "/error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateMariaDb::~PrivateMariaDb() { Kill(); }

void PrivateMariaDb::Kill() {
  if (proc_.pid() > 0) kill(proc_.pid(), SIGKILL);
  proc_.Stop();
}

std::vector<std::string> ConnectionsTo(SqlAdmin& admin, const std::string& db) {
  std::vector<std::string> ids;
  for (const auto& v : admin.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                    db + "' AND ID <> CONNECTION_ID()"))
    if (v) ids.push_back(*v);
  return ids;
}

std::string SqlText(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  std::string out = "'";
  for (char c : *value) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out + "'";
}

std::string DataTableSql(const std::string& serial) {
  std::string out = "`z_device_data_";
  for (char c : serial) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  return out + "`";
}

const char* const kMonitoringSchema = R"SQL(
CREATE TABLE device (
  t_sn VARCHAR(64) NOT NULL PRIMARY KEY,
  t_dev_name VARCHAR(128),
  t__state INT NOT NULL DEFAULT 1
);
CREATE TABLE device_sensor (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t_id VARCHAR(32),
  t_name VARCHAR(128),
  t__state INT NOT NULL DEFAULT 1,
  KEY (t_sn)
);
CREATE TABLE device_parameter (
  ID BIGINT AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t_name VARCHAR(128),
  t_save_t VARCHAR(32),
  update_time DATETIME,
  KEY (t_sn)
);
CREATE TABLE device_task (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t__ut_start DATETIME,
  t__ut_end DATETIME,
  KEY (t_sn)
);
)SQL";

void CreateDataTable(SqlAdmin& admin, const std::string& serial) {
  admin.Exec("CREATE TABLE " + DataTableSql(serial) +
             " (id BIGINT AUTO_INCREMENT PRIMARY KEY, t_id INT, t_t DOUBLE, t_rh DOUBLE, "
             "t_time DATETIME, KEY (t_id, t_time))");
}

std::string ConfigYaml(const ServersEnv& env, const std::string& db, const std::string& nats_url,
                       const std::string& extra) {
  return "datasource:\n  host: \"" + env.mysql_host + "\"\n  port: \"" + env.mysql_port +
         "\"\n  dbname: \"" + db + "\"\n  username: \"" + env.mysql_user + "\"\n  password: \"" +
         env.mysql_password + "\"\nnats:\n  url: \"" + nats_url + "\"\n" + extra;
}

}  // namespace testing_support
