#include "databases/connection.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "databases/errors.h"
#include "databases/tls.h"

namespace databases {

namespace {

// Time limits. Connecting covers the TCP connection and the login. Reads wait for the first row
// of a query as well, which for a large data table may follow a sort of many rows; the limit is
// per read, so a result that keeps streaming never reaches it. A healthy server was seen to pause
// at most 0.9 s in a 2,000,000-row result (the sort before its first row); the limit is far
// above that because a stalled server costs windows only once a statement reaches it.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr unsigned int kConnectTimeoutSeconds = kConnectTimeout.count();
// The attempt that finds out why the library could not connect: refused and unreachable come
// back at once.
constexpr std::chrono::milliseconds kCauseProbeLimit{1000};
constexpr unsigned int kReadTimeoutSeconds = 300;
constexpr unsigned int kWriteTimeoutSeconds = 300;

constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,sha256_password";
// A secured login begins with the job's own method (tls.h), and may end with ed25519, which
// signs the server's scramble and sends nothing from which the password could be found.
constexpr const char* kAllowedSecuredAuth =
    "tls_before_login,mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

// The port exactly as configured: decimal digits naming a port from 1 to 65535. Connector/C
// would put its default 3306 in place of 0, which must never happen.
bool ParsePort(const std::string& text, unsigned int* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned int>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = value;
  return true;
}

// The host as the client library wants it: an IPv6 address without its brackets, and for the
// empty host the local machine by name, which the library resolves and reaches over TCP because
// the protocol is fixed to TCP.
std::string ClientHost(const std::string& host) {
  if (host.empty()) return "localhost";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool Connection::WaitForServer(const Params& params, OutageWait* wait) {
  unsigned int port = 0;
  if (!ParsePort(params.port, &port)) return false;
  return wait->Wait(ClientHost(params.host), port);
}

std::string Connection::ErrorText(MYSQL_STMT* stmt) const {
  unsigned int number = mysql_stmt_errno(stmt);
  return databases::ErrorText(number,
                              ServerSqlState(mysql_.get(), number, mysql_stmt_sqlstate(stmt)),
                              mysql_stmt_error(stmt));
}

std::string Connection::StatementErrorText(MYSQL_STMT* stmt) const {
  unsigned int number = mysql_stmt_errno(stmt);
  return databases::StatementErrorText(
      number, ServerSqlState(mysql_.get(), number, mysql_stmt_sqlstate(stmt)),
      mysql_stmt_error(stmt));
}

std::string Connection::ResultErrorText(MYSQL_STMT* stmt) const {
  if (mysql_stmt_errno(stmt) != 0) return StatementErrorText(stmt);
  // A fetch that fails on the wire leaves its error on the connection, not on the statement.
  MYSQL* m = mysql_.get();
  unsigned int number = mysql_errno(m);
  if (number == 0) return kInvalidConnection;
  return databases::StatementErrorText(number, ServerSqlState(m, number, mysql_sqlstate(m)),
                                       mysql_error(m));
}

std::unique_ptr<Connection> Connection::Open(const Params& params, std::string* err,
                                             bool* not_taken) {
  bool ignored = false;
  if (!not_taken) not_taken = &ignored;
  *not_taken = false;
  unsigned int port = 0;
  if (!ParsePort(params.port, &port)) {
    *err = InvalidPortText(params.host, params.port);
    return nullptr;
  }
  // Connector/C sends the operating-system user's name in place of an empty one, which would log
  // in as a different account than configured.
  if (params.username.empty()) {
    *err = kEmptyUserName;
    return nullptr;
  }

  MYSQL* raw = mysql_init(nullptr);
  if (!raw) {
    *err = kOutOfMemory;
    return nullptr;
  }
  std::unique_ptr<Connection> conn(new Connection(raw));

  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int connect_timeout = kConnectTimeoutSeconds;
  unsigned int read_timeout = kReadTimeoutSeconds;
  unsigned int write_timeout = kWriteTimeoutSeconds;
  unsigned int local_infile = 0;
  my_bool off = 0;
  my_bool on = 1;
  // Every option matters for safety or for the result's form; a library that refuses one is not
  // used at all.
  if (mysql_options(raw, MYSQL_OPT_PROTOCOL, &protocol) ||
      mysql_options(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4") ||
      mysql_options(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout) ||
      mysql_options(raw, MYSQL_OPT_READ_TIMEOUT, &read_timeout) ||
      mysql_options(raw, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout) ||
      mysql_options(raw, MYSQL_OPT_LOCAL_INFILE, &local_infile) ||
      mysql_options(raw, MYSQL_OPT_RECONNECT, &off) ||
      mysql_options(raw, MYSQL_REPORT_DATA_TRUNCATION, &on) ||
      mysql_options(raw, MARIADB_OPT_RESTRICTED_AUTH,
                    params.tls_mode == TlsMode::kDisabled ? kAllowedAuth : kAllowedSecuredAuth) ||
      // No TLS: nothing that would make the library ask for it is set, and these two keep it off.
      // The SHA-256 methods then fetch the server's RSA key themselves (Connector/C requests it
      // whenever no key file is configured).
      mysql_options(raw, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off) ||
      mysql_options(raw, MYSQL_OPT_SSL_ENFORCE, &off) ||
      // A secured connection asks for TLS with the options of its mode (tls.h).
      !ApplyTlsOptions(raw, params)) {
    *err = kOptionRefused;
    return nullptr;
  }

  std::string host = ClientHost(params.host);
  const char* db = params.dbname.empty() ? nullptr : params.dbname.c_str();
  // No client flags: in particular no CLIENT_MULTI_STATEMENTS.
  const auto started = std::chrono::steady_clock::now();
  if (!mysql_real_connect(raw, host.c_str(), params.username.c_str(), params.password.c_str(), db,
                          port, nullptr, 0)) {
    const auto took = std::chrono::steady_clock::now() - started;
    // Slack for the library's own rounding of its limit.
    const bool timed_out = took >= kConnectTimeout - std::chrono::milliseconds(500);
    unsigned int number = mysql_errno(raw);
    if (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR) {
      *not_taken = true;
      // The library reports the errno of its pending connect (EINPROGRESS) rather than why the
      // connect failed; a second attempt of our own finds the cause. When even that one goes
      // through, the server has just come back and the library's text is all there is.
      int cause = timed_out ? ETIMEDOUT : TryTcpConnect(host, port, kCauseProbeLimit);
      *err = cause > 0 ? NotConnectedText(host, port, cause, kConnectTimeout) : LoginErrorText(raw);
    } else if (number == CR_SERVER_LOST && !GreetingRead(raw)) {
      // Accepted but closed, or held without a word: a server stopping, starting or stalled.
      *not_taken = true;
      *err = timed_out ? NoGreetingText(host, port, kConnectTimeout) : LoginErrorText(raw);
    } else {
      *err = LoginErrorText(raw);
      // A server that refuses the client's certificate under TLS 1.3 does so after the
      // client's handshake has ended: the client then reads the server's alert, or loses the
      // connection when the alert is cut off by the reset.
      if (number == CR_SSL_CONNECTION_ERROR || IsLostConnection(number))
        *err += TlsFailureContext(params);
    }
    return nullptr;
  }
  // The library enforces TLS only when it checks the host name: under the other modes it would
  // go on in plain text with a server that offers no TLS. The job's first method (tls.h) stops
  // such a login before anything is sent; this check is the second line.
  if (!TlsInUse(raw, params)) {
    *err = kNoTlsText + TlsFailureContext(params);
    return nullptr;
  }

  int keepalive = 1;
  if (setsockopt(mysql_get_socket(raw), SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive) !=
      0) {
    *err = kNoKeepAlive;
    return nullptr;
  }
  return conn;
}

Connection::~Connection() = default;

bool Connection::ClosedByServer() const {
  my_socket fd = mysql_get_socket(mysql_.get());
  if (fd < 0) return true;
  // Nothing is due from the server on an idle connection: anything readable is either the end
  // of the stream or the error packet it sends before closing (idle timeout, KILL).
  pollfd p{fd, POLLIN | POLLPRI | POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return true;
  return n > 0;
}

MYSQL_STMT* Connection::Prepared(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) return nullptr;
  it->second.last_use = ++uses_;
  return it->second.stmt.get();
}

MYSQL_STMT* Connection::PrepareAndExecute(std::string_view sql, MYSQL_BIND* binds,
                                          unsigned int count, std::string* err, bool* broken) {
  *broken = false;
  if (statements_.size() >= kMaxStatements) {
    auto oldest = statements_.begin();
    for (auto i = statements_.begin(); i != statements_.end(); ++i)
      if (i->second.last_use < oldest->second.last_use) oldest = i;
    statements_.erase(oldest);
  }
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) {
    *err = kOutOfMemory;
    return nullptr;
  }
  if (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_PREBIND_PARAMS, &count) != 0 ||
      (count > 0 && mysql_stmt_bind_param(stmt.get(), binds) != 0)) {
    *err = ErrorText(stmt.get());
    return nullptr;
  }
  if (mariadb_stmt_execute_direct(stmt.get(), sql.data(), sql.size()) != 0) {
    unsigned int number = mysql_stmt_errno(stmt.get());
    *broken = IsClientError(number);
    *err = StatementErrorText(stmt.get());
    return nullptr;
  }
  MYSQL_STMT* out = stmt.get();
  statements_.emplace(std::string(sql), Cached{std::move(stmt), ++uses_});
  return out;
}

void Connection::Forget(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) statements_.erase(it);
}

}  // namespace databases
