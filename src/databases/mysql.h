#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace databases {

// A value of a result row: the text the server writes for it in a plain query result, or
// nullopt for NULL. A view stays valid until the next Rows::Next() or the end of the Rows.
using Value = std::optional<std::string_view>;

// The forms in which a value is read. Each returns false, leaving *out unchanged, when the value
// cannot be read in that form; a NULL cannot be read as text, integer or floating point.
bool ReadText(Value v, std::string* out);
// Optional "+" or "-" followed by decimal digits, within the signed 64-bit range.
bool ReadInt64(Value v, int64_t* out);
// Decimal number (optional sign, digits, optional fraction and exponent), nearest double;
// not a number or beyond the double range cannot be read.
bool ReadFloat64(Value v, double* out);
// The text, or nullopt for NULL; always readable.
bool ReadNullableText(Value v, std::optional<std::string>* out);

// "`" + "z_device_data_" + serial + "`" with every backquote of the serial doubled: the one
// identifier of the program that is built from data.
std::string DataTableName(std::string_view serial);

class Connection;

// The open result of a query, read row by row as the server streams it (nothing is buffered on
// the client beyond the current row). Move-only. Reading ends at the last row, or silently at
// the first failure (a broken connection, an error sent in place of a row): the rows read before
// stay valid. Destroying or reassigning an unfinished Rows reads the rest to its end, as does the
// next statement sent on the handle.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Moves to the next row; false when the result has ended.
  bool Next();
  size_t ColumnCount() const;
  // Column `col` (0-based) of the current row.
  Value Get(size_t col) const;
  // Column `col` read in the floating-point form: the same as ReadFloat64(Get(col), out), without
  // the detour through text for a DOUBLE column.
  bool GetFloat64(size_t col, double* out) const;

  struct State;

 private:
  friend class Handle;
  std::unique_ptr<State> state_;
};

// Connection parameters, each as configured, never replaced by defaults.
struct Params {
  std::string host;
  std::string port;
  std::string dbname;
  std::string username;
  std::string password;
};

// The handle to the one MySQL server: reuses an idle connection, opens a new one when none is
// usable. Every statement is a server-side prepared statement with all parameters bound as text;
// a statement text already prepared on the current connection is not prepared again. Used from
// one thread, one operation at a time. Error texts are one line: "Error %d (%s): %s",
// "Error %d: %s", "invalid connection", or the client's description of the failure.
class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Looks at the form of the parameters only, without contacting the server; nullptr when they
  // are refused (a database name containing "/").
  static std::unique_ptr<Handle> Prepare(const Params& params);

  // Runs a statement for its effect; any result is read to its end and dropped.
  bool Exec(std::string_view sql, std::string* err);
  // Runs a query with text parameters. On success *rows holds the open result.
  bool Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows,
             std::string* err);
  // Runs a query and reads its first row into *row (the rest is discarded). Returns true when a
  // row came; false when there was none (*err empty) or the statement failed (*err set).
  bool QueryRow(std::string_view sql, const std::vector<std::string>& params,
                std::vector<std::optional<std::string>>* row, std::string* err);

  struct Impl;

 private:
  Handle();
  std::unique_ptr<Impl> impl_;
};

// The process-wide handle, set by Init() after the probe succeeded; never closed.
extern Handle* Db;

// Start-up stage: reads the five datasource settings, prepares the handle, probes it with
// "show tables", and sets Db, or stops start-up.
void Init();

}  // namespace databases
