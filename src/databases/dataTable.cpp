/*
 * Turns a device serial into a quoted table name.
 */
#include "databases/dataTable.h"

namespace databases {

std::string DataTableName(std::string_view serial) {
  std::string name = "`z_device_data_";
  for (char c : serial) {
    name.push_back(c);
    // Left single, it would end the identifier early.
    if (c == '`') name.push_back('`');
  }
  name.push_back('`');
  return name;
}

}  // namespace databases
