#pragma once

#include <string>
#include <string_view>

namespace databases {

// "`" + "z_device_data_" + serial + "`" with every backquote of the serial doubled: the one
// identifier of the program that is built from data.
std::string DataTableName(std::string_view serial);

}  // namespace databases
