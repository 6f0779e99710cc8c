#include "util/natsGreeting.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace util {
namespace {

// How often the open sockets are looked at: the limit is kept to within this much.
constexpr auto kScanPeriod = std::chrono::milliseconds(10);

// Visits the open sockets of this process, by descriptor number and inode.
template <typename F>
void ForEachOpenFd(F visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    int fd = -1;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto res = std::from_chars(e->d_name, end, fd);
    if (res.ec != std::errc() || res.ptr != end || fd == own) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    visit(fd, st.st_ino);
  }
  ::closedir(dir);
}

// The peer port of a connected TCP socket, or -1 (not TCP, not connected yet, refused).
int ConnectedPeerPort(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return -1;
}

// Ends the greeting on the socket behind `fd` if it is still the socket with inode `ino`. The
// number may have been closed and reused since it was looked at, so the socket is pinned by a
// duplicate first; shutting down acts on the socket, not on the number.
bool ShutDown(int fd, ino_t ino) {
  int pinned = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (pinned < 0) return false;
  struct stat st {};
  bool same = ::fstat(pinned, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
  if (same) ::shutdown(pinned, SHUT_RDWR);
  ::close(pinned);
  return same;
}

}  // namespace

GreetingDeadline::GreetingDeadline(std::vector<int> ports, std::chrono::milliseconds limit)
    : ports_(std::move(ports)), limit_(limit) {
  ForEachOpenFd([this](int fd, ino_t ino) { before_.emplace(fd, ino); });
  thread_ = std::thread([this] { Watch(); });
}

GreetingDeadline::~GreetingDeadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void GreetingDeadline::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    Scan();
    lock.lock();
    cv_.wait_for(lock, kScanPeriod, [this] { return stop_; });
  }
}

void GreetingDeadline::Scan() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<int, Watched>> seen;
  ForEachOpenFd([&](int fd, ino_t ino) {
    if (before_.count({fd, ino}) != 0) return;
    int port = ConnectedPeerPort(fd);
    if (port < 0 || std::find(ports_.begin(), ports_.end(), port) == ports_.end()) return;
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [&](const auto& w) { return w.first == fd && w.second.ino == ino; });
    Watched w = it != watched_.end() ? it->second : Watched{ino, now, false};
    if (!w.cut && now - w.connected >= limit_ && ShutDown(fd, ino)) w.cut = true;
    seen.emplace_back(fd, w);
  });
  // Sockets that have gone are forgotten; a socket that comes back under a number starts anew.
  watched_ = std::move(seen);
}

}  // namespace util
