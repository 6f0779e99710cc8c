#pragma once

#include <string>
#include <string_view>

namespace config {

// The text between double quotes, for error messages that show a value. '"' and '\' get a
// backslash in front; \a \b \f \n \r \t \v stand for those controls; any other ASCII control
// and each byte that is not part of valid UTF-8 is written \xHH (lower-case hex); a non-printing
// character (separators, format and private-use characters, non-characters) is written \uHHHH or
// \UHHHHHHHH; every other character stays as it is.
std::string Quote(std::string_view s);

}  // namespace config
