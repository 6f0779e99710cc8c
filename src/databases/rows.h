#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "databases/values.h"

namespace databases {

// The open result of a query, read row by row as the server streams it (nothing is buffered on
// the client beyond the current row). Move-only. Reading ends at the last row, or silently at
// the first failure (a broken connection, an error sent in place of a row): the rows read before
// stay valid, and Broken() tells the failure apart from the end. Destroying or reassigning an
// unfinished Rows reads the rest to its end, as does the next statement sent on the handle.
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
  // Once Next() has returned false: whether the result broke off part-way instead of ending, with
  // the one-line error text of the failure in *err.
  bool Broken(std::string* err) const;
  size_t ColumnCount() const;
  // Column `col` (0-based) of the current row.
  Value Get(size_t col) const;
  // Column `col` read in the floating-point form: the same as ReadFloat64(Get(col), out), without
  // the detour through text for a DOUBLE or FLOAT column.
  bool GetFloat64(size_t col, double* out) const;

  // Reads the rest of the result into memory (ending it on the connection as Next() would, a
  // failure part-way included), so that the handle is free for its next statement and the rows
  // can be read later, on another thread. Next(), Get() and GetFloat64() then give the same rows
  // and values, except that Get() of a DOUBLE or FLOAT column gives the shortest text that reads
  // back as the same number. Holds about 8 bytes per value plus the texts. No effect on a result
  // already ended or buffered whole; a result buffered in part, and not yet read from, is read on.
  //
  // With `limit`, stops once the rows read hold that many bytes (at least one row is read when
  // limit > 0): the result then stays open on the handle, and once Next() has passed the rows
  // buffered (whose memory it then frees) it reads the rest from the open result, as if nothing
  // had been buffered; that may happen on another thread, provided that no thread uses the
  // handle meanwhile. True when the whole result has been read (or was not open).
  bool Buffer(size_t limit = static_cast<size_t>(-1));
  // Bytes held by Buffer(); 0 for a streaming result.
  size_t BufferedBytes() const;

  struct State;

 private:
  friend class Handle;
  std::unique_ptr<State> state_;
};

}  // namespace databases
