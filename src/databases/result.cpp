#include "databases/result.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace databases {

namespace {

// Fits the numbers and date-times of the job's tables; longer texts grow their buffer once.
constexpr unsigned long kInitialBuffer = 64;

// The decimals of a column whose number of decimals is not fixed, and above.
constexpr unsigned int kNotFixedDecimals = 31;
// The significant digits of the library's text of a FLOAT.
constexpr int kFloatDigits = 6;

}  // namespace

bool FloatTextValue(float value, unsigned int decimals, double* out) {
  char buf[128];
  const double v = value;
  std::to_chars_result res;
  if (decimals >= kNotFixedDecimals) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, kFloatDigits);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                        static_cast<int>(decimals));
  }
  if (res.ec != std::errc()) return false;
  return ReadFloat64(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), out);
}

bool ResultReader::Start(MYSQL_STMT* stmt) {
  stmt_ = stmt;
  size_t n = mysql_stmt_field_count(stmt);
  binds_.assign(n, MYSQL_BIND{});
  rebind_pending_ = false;
  buffers_.clear();
  sizes_.assign(n, kInitialBuffer);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  binary_double_.assign(n, false);
  is_float_.assign(n, 0);
  decimals_.assign(n, 0);
  doubles_.assign(n, 0.0);
  floats_.assign(n, 0.0f);
  last_float_.assign(n, 0);
  last_value_.assign(n, 0.0);
  last_valid_.assign(n, 0);
  text_ready_.assign(n, 0);
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (size_t i = 0; i < n && i < mysql_num_fields(meta); ++i) {
      // A zero-filled column's text has leading zeros: left to the text binding.
      const bool zerofill = (fields[i].flags & ZEROFILL_FLAG) != 0;
      is_float_[i] = fields[i].type == MYSQL_TYPE_FLOAT && !zerofill;
      binary_double_[i] = (fields[i].type == MYSQL_TYPE_DOUBLE && !zerofill) || is_float_[i];
      decimals_[i] = fields[i].decimals;
    }
    mysql_free_result(meta);
  }
  for (size_t i = 0; i < n; ++i) {
    buffers_.emplace_back(new char[kInitialBuffer]);
    MYSQL_BIND& b = binds_[i];
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
    if (is_float_[i]) {
      // A FLOAT's text has fewer digits than its binary value: the number is that of the text,
      // worked out from the binary value (FloatTextValue) without the library writing it.
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &floats_[i];
      b.buffer_length = sizeof(float);
      continue;
    }
    if (binary_double_[i]) {
      // The server writes a DOUBLE as the shortest text that reads back as the same double, so
      // the binary value is the number its text shows; converting every value to text and back
      // would be most of the cost of reading a large window.
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles_[i];
      b.buffer_length = sizeof(double);
      continue;
    }
    // Text binding makes Connector/C write each binary value the way the server writes it in a
    // plain query result (numbers in decimal, date-times as date-time text).
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].get();
    b.buffer_length = kInitialBuffer;
  }
  if (mysql_stmt_bind_result(stmt, binds_.data()) != 0) {
    failure_ = mysql_stmt_errno(stmt);
    binds_.clear();
    return false;
  }
  return true;
}

ResultReader::Step ResultReader::Next() {
  if (!stmt_ || binds_.empty()) return Step::kEnd;
  // The library keeps its own copy of the bindings; the grown buffers serve the rows to come.
  // Binding anew drops the library's hold on the current row, which a DOUBLE column still needs
  // for its text, so it waits until that row is done.
  if (rebind_pending_) {
    rebind_pending_ = false;
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      failure_ = mysql_stmt_errno(stmt_);
      return Step::kFailed;
    }
  }
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return Step::kEnd;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    failure_ = mysql_stmt_errno(stmt_);
    return Step::kFailed;
  }
  std::fill(text_ready_.begin(), text_ready_.end(), 0);
  // The length field holds the full length even when the value did not fit.
  for (size_t i = 0; i < binds_.size(); ++i) {
    if (binary_double_[i] || nulls_[i] || lengths_[i] <= sizes_[i]) continue;
    if (!Refetch(i)) {
      failure_ = mysql_stmt_errno(stmt_);
      return Step::kFailed;
    }
    rebind_pending_ = true;
  }
  return Step::kRow;
}

bool ResultReader::SkipMoreResults() {
  while (mysql_stmt_more_results(stmt_)) {
    if (mysql_stmt_next_result(stmt_) != 0) return false;
    if (mysql_stmt_field_count(stmt_) == 0) continue;
    if (!Start(stmt_)) return false;
    Step step;
    do {
      step = Next();
    } while (step == Step::kRow);
    if (step == Step::kFailed) return false;
  }
  return true;
}

bool ResultReader::Refetch(size_t col) {
  unsigned long size = lengths_[col];
  buffers_[col].reset(new char[size]);
  sizes_[col] = size;
  MYSQL_BIND& b = binds_[col];
  b.buffer = buffers_[col].get();
  b.buffer_length = size;
  return mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(col), 0) == 0;
}

Value ResultReader::Get(size_t col) const {
  if (col >= binds_.size() || nulls_[col]) return std::nullopt;
  if (binary_double_[col] && !text_ready_[col] && !DoubleText(col)) return std::nullopt;
  return std::string_view(buffers_[col].get(), lengths_[col]);
}

bool ResultReader::GetFloat64(size_t col, double* out) const {
  if (col < binds_.size() && is_float_[col]) {
    if (nulls_[col]) return false;
    uint32_t bits = 0;
    std::memcpy(&bits, &floats_[col], sizeof bits);
    // Readings repeat their values: the last one's number serves again.
    if (!last_valid_[col] || bits != last_float_[col]) {
      if (!FloatTextValue(floats_[col], decimals_[col], &last_value_[col])) return false;
      last_float_[col] = bits;
      last_valid_[col] = 1;
    }
    *out = last_value_[col];
    return true;
  }
  if (col < binds_.size() && binary_double_[col]) {
    if (nulls_[col]) return false;
    *out = doubles_[col];
    return true;
  }
  return ReadFloat64(Get(col), out);
}

bool ResultReader::DoubleText(size_t col) const {
  // The library writes the text as for a text-bound column. A column with a fixed number of
  // decimals is written without an exponent, so a large value can outgrow the buffer.
  MYSQL_BIND b{};
  my_bool is_null = 0;
  b.buffer_type = MYSQL_TYPE_STRING;
  b.length = &lengths_[col];
  b.is_null = &is_null;
  for (int attempt = 0; attempt < 2; ++attempt) {
    b.buffer = buffers_[col].get();
    b.buffer_length = sizes_[col];
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(col), 0) != 0 || is_null)
      return false;
    if (lengths_[col] <= sizes_[col]) {
      text_ready_[col] = 1;
      return true;
    }
    sizes_[col] = lengths_[col];
    buffers_[col].reset(new char[sizes_[col]]);
  }
  return false;
}

}  // namespace databases
