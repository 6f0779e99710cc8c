#include "util/natsGreeting.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace util {
namespace {

// How often the open sockets are looked at: the limit is kept to within this much.
constexpr auto kScanPeriod = std::chrono::milliseconds(10);

// The inode of the socket behind the descriptor named `fd` in /proc/self/fd, or 0 when it is no
// socket (or gone). Reads the link's text only: the descriptor itself is not touched.
ino_t SocketInode(std::string_view fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%.*s", static_cast<int>(fd.size()), fd.data());
  char target[64];
  ssize_t n = ::readlink(path, target, sizeof target);
  std::string_view link(target, n > 0 ? static_cast<size_t>(n) : 0);
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  ino_t ino = 0;
  auto res = std::from_chars(link.data(), link.data() + link.size(), ino);
  return res.ec == std::errc() && res.ptr == link.data() + link.size() ? ino : 0;
}

// Visits the open sockets of this process, by descriptor number and inode.
template <typename F>
void ForEachOpenSocket(F visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    int fd = -1;
    auto res = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (res.ec != std::errc() || res.ptr != name.data() + name.size()) continue;
    if (ino_t ino = SocketInode(name); ino != 0) visit(fd, ino);
  }
  ::closedir(dir);
}

// An address as 16 bytes: IPv6 as it is, IPv4 as IPv4-mapped IPv6.
std::string MappedAddress(const void* bytes, bool v6) {
  std::string out(16, '\0');
  if (v6) {
    std::memcpy(out.data(), bytes, 16);
  } else {
    out[10] = out[11] = '\xff';
    std::memcpy(out.data() + 12, bytes, 4);
  }
  return out;
}

// The addresses with the port of "nats://host:port" or "host:port"; none when it cannot be
// resolved (the client cannot connect to it either).
void Resolve(std::string_view server, std::set<std::pair<std::string, int>>* out) {
  if (size_t scheme = server.find("://"); scheme != std::string_view::npos)
    server.remove_prefix(scheme + 3);
  size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return;
  int port = -1;
  std::string_view port_text = server.substr(colon + 1);
  auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size()) return;
  std::string host(server.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
      out->emplace(MappedAddress(&in->sin_addr, false), port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ai_addr);
      out->emplace(MappedAddress(&in6->sin6_addr, true), port);
    }
  }
  ::freeaddrinfo(found);
}

// The address of a TCP table's "hex address" field: 8 hex digits for IPv4, 32 for IPv6, each
// group of 8 the kernel's 32-bit word as it lies in memory. Empty when it is neither.
std::string TableAddress(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::string();
  unsigned char bytes[16];
  for (size_t g = 0; g < hex.size() / 8; ++g) {
    uint32_t word = 0;
    auto res = std::from_chars(hex.data() + 8 * g, hex.data() + 8 * g + 8, word, 16);
    if (res.ec != std::errc() || res.ptr != hex.data() + 8 * g + 8) return std::string();
    std::memcpy(bytes + 4 * g, &word, 4);
  }
  return MappedAddress(bytes, hex.size() == 32);
}

// What the kernel's TCP table says of one socket.
struct TcpState {
  std::string peer_address;  // as MappedAddress
  int peer_port = -1;
  bool connected = false;  // the handshake is done (the connection may be closing since)
};

// Reads /proc/self/net/tcp or tcp6 into `out`, for the inodes that `out` already holds. A line:
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
// with the addresses as hex address ":" hex port and the state in hex.
void ReadTcpTable(const char* path, std::map<ino_t, TcpState>* out) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return;
  char line[512];
  bool heading = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::exchange(heading, false)) continue;
    char remote[64];
    unsigned state = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, " %*s %*s %63s %x %*s %*s %*s %*s %*s %llu", remote, &state, &ino) != 3)
      continue;
    auto it = out->find(static_cast<ino_t>(ino));
    if (ino == 0 || it == out->end()) continue;
    const char* colon = std::strrchr(remote, ':');
    unsigned port = 0;
    if (colon == nullptr || std::sscanf(colon + 1, "%x", &port) != 1) continue;
    it->second.peer_address = TableAddress(std::string_view(remote, colon - remote));
    it->second.peer_port = static_cast<int>(port);
    // Not yet connected: SYN_SENT (2), SYN_RECV (3); not a connection: CLOSE (7), LISTEN (10).
    it->second.connected = state != 2 && state != 3 && state != 7 && state != 10;
  }
  std::fclose(f);
}

// A duplicate of whatever this process's descriptor `fd` refers to at this moment, or -1. The
// number is the library's and may be reused meanwhile, which the caller checks by inode; the
// duplicate is ours alone. Taken through a descriptor of our own process (pidfd_getfd), or where
// the kernel or a sandbox refuses that, by duplicating the number directly, which is as safe
// with the inode check. Made, and later closed, by the system calls themselves rather than the C
// library's wrappers: a tool that follows descriptors by number through those wrappers (the
// thread sanitizer) would take the duplicate for the library's own earlier use of that number.
int Duplicate(int fd) {
  int dup = -1;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd >= 0) {
    dup = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    ::syscall(SYS_close, pidfd);
  }
  if (dup < 0 && errno != EBADF)
    dup = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0));
  return dup;
}

// Ends the greeting on the socket with inode `ino`, last seen under descriptor `fd`, if that
// number still refers to it.
bool ShutDown(int fd, ino_t ino) {
  int pinned = Duplicate(fd);
  if (pinned < 0) return false;
  bool same = SocketInode(std::to_string(pinned)) == ino;
  if (same) ::shutdown(pinned, SHUT_RDWR);
  ::syscall(SYS_close, pinned);
  return same;
}

}  // namespace

GreetingDeadline::GreetingDeadline(const std::vector<std::string>& servers,
                                   std::chrono::milliseconds limit)
    : limit_(limit) {
  for (const std::string& server : servers) Resolve(server, &peers_);
  ForEachOpenSocket([this](int fd, ino_t ino) { before_.emplace(fd, ino); });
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
  std::vector<std::pair<int, ino_t>> fresh;
  ForEachOpenSocket([&](int fd, ino_t ino) {
    if (before_.count({fd, ino}) == 0) fresh.emplace_back(fd, ino);
  });
  auto watched = [&](int fd, ino_t ino) {
    return std::find_if(watched_.begin(), watched_.end(),
                        [&](const auto& w) { return w.first == fd && w.second.ino == ino; });
  };
  // The kernel's tables are read only for sockets not yet known to carry a greeting.
  std::map<ino_t, TcpState> tcp;
  for (const auto& [fd, ino] : fresh)
    if (watched(fd, ino) == watched_.end()) tcp.emplace(ino, TcpState{});
  if (!tcp.empty()) {
    ReadTcpTable("/proc/self/net/tcp", &tcp);
    ReadTcpTable("/proc/self/net/tcp6", &tcp);
  }
  std::vector<std::pair<int, Watched>> seen;
  for (const auto& [fd, ino] : fresh) {
    auto it = watched(fd, ino);
    if (it == watched_.end()) {
      const TcpState& t = tcp[ino];
      if (!t.connected || peers_.count({t.peer_address, t.peer_port}) == 0) continue;
    }
    Watched w = it != watched_.end() ? it->second : Watched{ino, now, false};
    if (!w.cut && now - w.connected >= limit_ && ShutDown(fd, ino)) w.cut = true;
    seen.emplace_back(fd, w);
  }
  // Sockets that have gone are forgotten; a socket that comes back under a number starts anew.
  watched_ = std::move(seen);
}

}  // namespace util
