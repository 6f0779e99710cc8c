#pragma once

namespace logger {

// Start-up stage: opens log.txt in the working directory for appending (created with 0666 as
// reduced by the umask, existing content kept) and makes it the process's diagnostic log.
// Stops start-up with "open log file error" when the file cannot be opened. The file stays open
// until the process ends.
void Init();

}  // namespace logger
