#pragma once

#include <string_view>

namespace logger {

// Start-up stage: opens log.txt in the working directory for appending (created with 0666 as
// reduced by the umask, existing content kept) and makes it the process's diagnostic log.
// Stops start-up with "open log file error" when the file cannot be opened. The file stays open
// until the process ends.
void Init();

// Writes one diagnostic line: "Ostrivale" + local date "YYYY/MM/DD " + message, with a line
// break added when the message lacks one. Does nothing before Init().
void Println(std::string_view message);

}  // namespace logger
