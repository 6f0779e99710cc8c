#pragma once

// A thin owner of the SQLite C library's handles: one database connection and its prepared
// statements. Each owner frees its handle exactly once (sqlite3_close_v2, sqlite3_finalize);
// copies are deleted, moves allowed. A failure is a false result with the library's own text,
// taken where it happened (Database::Error()). Not thread-safe: one thread at a time uses a
// connection and its statements.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace state {

struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept;
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};

class Database {
 public:
  // Opens the file at `path` for reading and writing, creating it when it does not exist. False
  // with the reason in *err (the system's reason when the file could not be opened).
  bool Open(const std::string& path, std::string* err);
  // Runs one or more statements without results. False with the library's text in *err.
  bool Exec(std::string_view sql, std::string* err);
  // The library's text for the last failure on this connection.
  std::string Error() const;
  // The primary result code of the last failure (SQLITE_BUSY, SQLITE_CORRUPT...).
  int ErrorCode() const;
  // True when the library opened the file for reading only (no write permission).
  bool ReadOnly() const;
  sqlite3* get() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, DatabaseCloser> db_;
};

class Statement {
 public:
  // Compiles `sql` on `db`. False with the library's text in *err.
  bool Prepare(const Database& db, std::string_view sql, std::string* err);
  // Parameters count from 1. Texts are copied by the library.
  void BindText(int index, std::string_view value);
  void BindInt(int index, int64_t value);
  // One step: 1 when a row is there, 0 when the statement is done, -1 on a failure (the text is
  // the connection's Error()).
  int Step();
  // Ready to run again with new parameters.
  void Reset();
  // Columns count from 0; a NULL reads as empty text or 0.
  std::string Text(int column) const;
  int64_t Int(int column) const;

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
};

}  // namespace state
