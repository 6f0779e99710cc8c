#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/console.h"
#include "base/stop.h"

namespace logger {
namespace {

int log_fd = -1;

}  // namespace

void Init() {
  int fd = ::open("log.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) base::Stop("open log file error", "diagnostic log");
  log_fd = fd;
}

void Println(std::string_view message) {
  if (log_fd < 0) return;
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char date[32];
  size_t n = ::strftime(date, sizeof date, "%Y/%m/%d ", &local);
  std::string line = "Ostrivale";
  line.append(date, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // O_APPEND makes each write land at the end as one piece.
  base::WriteAll(log_fd, line);
}

}  // namespace logger
