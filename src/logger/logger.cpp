#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/stop.h"

namespace logger {
namespace {

// The diagnostic log, open for the life of the process; the job writes no line to it.
int log_fd = -1;

}  // namespace

void Init() {
  int fd = ::open("log.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) base::Stop("open log file error", "diagnostic log");
  log_fd = fd;
}

}  // namespace logger
