#include "databases/result.h"

namespace databases {

namespace {

// Fits the numbers and date-times of the job's tables; longer texts grow their buffer once.
constexpr unsigned long kInitialBuffer = 64;

}  // namespace

bool ResultReader::Start(MYSQL_STMT* stmt) {
  stmt_ = stmt;
  size_t n = mysql_stmt_field_count(stmt);
  binds_.assign(n, MYSQL_BIND{});
  buffers_.clear();
  sizes_.assign(n, kInitialBuffer);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    buffers_.emplace_back(new char[kInitialBuffer]);
    MYSQL_BIND& b = binds_[i];
    // Text binding makes Connector/C write each binary value the way the server writes it in a
    // plain query result (numbers in decimal, date-times as date-time text).
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].get();
    b.buffer_length = kInitialBuffer;
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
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
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return Step::kEnd;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    failure_ = mysql_stmt_errno(stmt_);
    return Step::kFailed;
  }
  // The length field holds the full length even when the value did not fit.
  bool rebind = false;
  for (size_t i = 0; i < binds_.size(); ++i) {
    if (nulls_[i] || lengths_[i] <= sizes_[i]) continue;
    if (!Refetch(i)) {
      failure_ = mysql_stmt_errno(stmt_);
      return Step::kFailed;
    }
    rebind = true;
  }
  // The library keeps its own copy of the bindings; the grown buffers serve the next rows.
  if (rebind && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    failure_ = mysql_stmt_errno(stmt_);
    return Step::kFailed;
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
  return std::string_view(buffers_[col].get(), lengths_[col]);
}

}  // namespace databases
