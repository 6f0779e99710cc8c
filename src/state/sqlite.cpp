/*
 * Wraps the SQLite calls so that handles are freed by their owners and failures come back as plain
 * results. A Database is opened first, then a Statement is prepared on it, bound, stepped and
 * reset for the next round. Error texts belong to the connection, so they have to be read before
 * another call on it replaces them.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

#include "base/reason.h"

namespace state {

// With sqlite3_close_v2 a connection that still has statements lives on until the last of them is
// finalized, so the two owners may be destroyed in either order.
void DatabaseCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void StatementFinalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

bool Database::Open(const std::string& path, std::string* err) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before the result is looked at: a failed open still needs its close.
  db_.reset(raw);
  if (rc == SQLITE_OK) return true;
  if (raw == nullptr) {
    *err = sqlite3_errstr(rc);
    return false;
  }
  // "unable to open database file" says less than the system's reason behind it.
  const int sys = sqlite3_system_errno(raw);
  *err = sys != 0 ? base::Reason(sys) : std::string(sqlite3_errmsg(raw));
  // The message was copied above; it could not be read once the handle is closed.
  db_.reset();
  return false;
}

bool Database::Exec(std::string_view sql, std::string* err) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return true;
  *err = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return false;
}

std::string Database::Error() const { return sqlite3_errmsg(db_.get()); }

// The low byte is the primary code: an extended code such as 517 (SQLITE_BUSY_SNAPSHOT) gives 5,
// SQLITE_BUSY, so callers can compare with the plain names.
int Database::ErrorCode() const { return sqlite3_errcode(db_.get()) & 0xff; }

bool Database::ReadOnly() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

bool Statement::Prepare(const Database& db, std::string_view sql, std::string* err) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
  if (rc == SQLITE_OK) return true;
  *err = db.Error();
  return false;
}

void Statement::BindText(int index, std::string_view value) {
  sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

void Statement::BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_.get(), index, value); }

int Statement::Step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  return -1;
}

void Statement::Reset() {
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps the bound values; without this call a parameter not bound again would
  // carry over from the previous round.
  sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::Text(int column) const {
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form. The
  // copy is needed because the next step or reset invalidates the pointer.
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

}  // namespace state
