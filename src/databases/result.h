#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "databases/values.h"

namespace databases {

// The number that the client library's text of the FLOAT value `value` reads as (ReadFloat64),
// for a column with `decimals` decimals (31 or more: not fixed). The library writes a FLOAT as
// its value rounded to 6 significant digits (FLT_DIG), trailing zeros dropped, or with a fixed
// number of decimals, both rounded from the exact binary value. False when the text is no
// number (never, for a finite value).
bool FloatTextValue(float value, unsigned int decimals, double* out);

// Streams the result of an executed prepared statement row by row, without buffering the result
// on the client. Columns are bound as text, except DOUBLE and FLOAT columns, which are received
// as binary numbers and written as text only when asked for. The buffers grow to the longest
// value seen.
class ResultReader {
 public:
  enum class Step { kRow, kEnd, kFailed };

  ResultReader() = default;
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  // Binds the columns of `stmt`, which has just been executed and has a result. False when the
  // library refuses the bindings.
  bool Start(MYSQL_STMT* stmt);

  // Reads the next row. On kFailed, failure() holds the error number.
  Step Next();
  unsigned int failure() const { return failure_; }
  // The statement being read, for the text of a failure.
  MYSQL_STMT* statement() const { return stmt_; }

  // After the end of the result: reads the further results that a stored procedure sends (one
  // per SELECT, then its status) to their end. False when that fails; the connection is then out
  // of step with the server.
  bool SkipMoreResults();

  size_t ColumnCount() const { return binds_.size(); }
  // Whether column `col` is received as a binary number (a DOUBLE or a FLOAT).
  bool IsBinaryDouble(size_t col) const {
    return col < binary_double_.size() && binary_double_[col];
  }
  // Column `col` of the current row: a view into the bound buffer, valid until the next Next().
  Value Get(size_t col) const;
  // Column `col` in the floating-point form: ReadFloat64 of its text, without the text where the
  // number is received: a DOUBLE column's binary value as received, a FLOAT column's value as
  // its text reads (FloatTextValue). False for NULL and for a text that is no number.
  bool GetFloat64(size_t col, double* out) const;

 private:
  bool Refetch(size_t col);
  // Writes the binary double of column `col` as text into its buffer.
  bool DoubleText(size_t col) const;

  MYSQL_STMT* stmt_ = nullptr;
  std::vector<MYSQL_BIND> binds_;
  mutable std::vector<std::unique_ptr<char[]>> buffers_;
  mutable std::vector<unsigned long> sizes_;
  mutable std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  // DOUBLE and FLOAT columns: received as doubles_[col] or floats_[col]; text_ready_[col] once
  // written as text. A FLOAT column's number is that of its text, worked out once per distinct
  // value in a row of the column (last_float_, last_value_).
  std::vector<bool> binary_double_;
  std::vector<char> is_float_;
  std::vector<unsigned int> decimals_;
  std::vector<double> doubles_;
  std::vector<float> floats_;
  mutable std::vector<uint32_t> last_float_;
  mutable std::vector<double> last_value_;
  mutable std::vector<char> last_valid_;
  mutable std::vector<char> text_ready_;
  bool rebind_pending_ = false;
  unsigned int failure_ = 0;
};

}  // namespace databases
