#include "databases/mysql.h"

#include "config/config.h"
#include "util/stop.h"

namespace databases {

Handle* Db = nullptr;

bool ReadText(Value v, std::string* out) {
  if (!v) return false;
  out->assign(*v);
  return true;
}
bool ReadInt64(Value, int64_t*) { return false; }
bool ReadFloat64(Value, double*) { return false; }
bool ReadNullableText(Value v, std::optional<std::string>* out) {
  if (v) *out = std::string(*v); else out->reset();
  return true;
}
std::string DataTableName(std::string_view serial) {
  return "`z_device_data_" + std::string(serial) + "`";
}

struct Rows::State {};
Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
bool Rows::Next() { return false; }
size_t Rows::ColumnCount() const { return 0; }
Value Rows::Get(size_t) const { return std::nullopt; }

struct Handle::Impl {};
Handle::Handle() = default;
Handle::~Handle() = default;
std::unique_ptr<Handle> Handle::Prepare(const Params&) { return std::unique_ptr<Handle>(new Handle); }
bool Handle::Exec(std::string_view, std::string* err) { *err = "not implemented"; return false; }
bool Handle::Query(std::string_view, const std::vector<std::string>&, Rows*, std::string* err) {
  *err = "not implemented";
  return false;
}
bool Handle::QueryRow(std::string_view, const std::vector<std::string>&,
                      std::vector<std::optional<std::string>>*, std::string* err) {
  *err = "not implemented";
  return false;
}

void Init() {
  Db = Handle::Prepare(Params{}).release();
}

}  // namespace databases
