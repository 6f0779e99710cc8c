#pragma once

#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "databases/mysql.h"
#include "databases/serverWait.h"

namespace databases {

// One open connection to the server with the job's fixed session properties, and the statements
// prepared on it. The statements die with the connection. Not thread-safe.
class Connection {
 public:
  // Opens a connection over TCP and logs in. Returns nullptr and sets *err to the one-line error
  // text when the parameters cannot be used, the server cannot be reached or the login fails;
  // *not_taken (when given) then tells whether the server did not take the connection at all
  // (refused, timed out, unreachable, or closed before its greeting), as during a restart.
  static std::unique_ptr<Connection> Open(const Params& params, std::string* err,
                                          bool* not_taken = nullptr);

  // Waits until the server of `params` accepts TCP connections again, within what `wait` has
  // left. True when it does.
  static bool WaitForServer(const Params& params, OutageWait* wait);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Whether the server has closed this idle connection, found without a round trip.
  bool ClosedByServer() const;

  // The statement for `sql` when it is already prepared on this connection, else nullptr.
  MYSQL_STMT* Prepared(std::string_view sql);

  // Prepares `sql` and executes it with the `count` parameters of `binds` in one round trip
  // (the client library sends both commands before it reads the first answer), and keeps the
  // statement for later executions, after closing the least recently used one when the cache is
  // full. On failure of either command returns nullptr with *err set
  // to the first error, and *broken true when the connection is no longer usable.
  MYSQL_STMT* PrepareAndExecute(std::string_view sql, MYSQL_BIND* binds, unsigned int count,
                                std::string* err, bool* broken);

  // Drops the statement for `sql` (after a failure left its state in doubt).
  void Forget(std::string_view sql);

  // The error text of a failed statement of this connection: ErrorText and StatementErrorText
  // (errors.h) with the SQL state that the server's error packet carried.
  std::string ErrorText(MYSQL_STMT* stmt) const;
  std::string StatementErrorText(MYSQL_STMT* stmt) const;
  // The error text of a result of `stmt` that broke off while its rows were read.
  std::string ResultErrorText(MYSQL_STMT* stmt) const;

 private:
  struct MysqlCloser {
    void operator()(MYSQL* m) const noexcept { mysql_close(m); }
  };
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
  };

  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}

  struct Cached {
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
    uint64_t last_use = 0;
  };

  // Prepared statements count against a limit that the server shares among all its clients
  // (max_prepared_stmt_count), and every device has a data table of its own: the cache keeps
  // the most recently used few and closes the rest. The run uses each data table's statement
  // for one device only, so a small cache still prepares every text once.
  static constexpr size_t kMaxStatements = 16;

  std::unique_ptr<MYSQL, MysqlCloser> mysql_;
  // Declared after mysql_, so the statements are closed before their connection.
  std::map<std::string, Cached, std::less<>> statements_;
  uint64_t uses_ = 0;
};

}  // namespace databases
