// em-responder: a stand-in for the warning service in tests.
//
//   em-responder --url 127.0.0.1:PORT [--mode reply|empty|invalid|never] [--text TEXT]
//                [--delay-ms N] [--record FILE] [--ready FILE]
//
// Subscribes to "AddWarning". For each request it appends one record to the --record file
// (4-byte big-endian length, then the payload bytes) and syncs it, then answers by mode:
// reply: TEXT (default "ok") after --delay-ms; empty: an empty payload; invalid: the bytes
// ff fe (not UTF-8); never: no answer. Once subscribed and flushed it writes the --ready file.
// Runs until SIGTERM or SIGINT. Reconnects to the server without limit.

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "util/natsHandles.h"

namespace {

struct Settings {
  std::string url;
  std::string mode = "reply";
  std::string text = "ok";
  int delay_ms = 0;
  std::string record;
  std::string ready;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Record(const std::string& path, const char* data, int len) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("em-responder: record");
    return;
  }
  std::string rec(4, '\0');
  uint32_t n = static_cast<uint32_t>(len);
  rec[0] = static_cast<char>(n >> 24);
  rec[1] = static_cast<char>(n >> 16);
  rec[2] = static_cast<char>(n >> 8);
  rec[3] = static_cast<char>(n);
  if (len > 0) rec.append(data, static_cast<size_t>(len));
  WriteAll(fd, rec.data(), rec.size());
  ::fsync(fd);
  ::close(fd);
}

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) {
  util::NatsMsgPtr msg(raw);
  const Settings& s = *static_cast<const Settings*>(closure);
  Record(s.record, natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get()));
  const char* reply = natsMsg_GetReply(msg.get());
  if (reply == nullptr || s.mode == "never") return;
  if (s.mode == "reply") {
    if (s.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    natsConnection_Publish(nc, reply, s.text.data(), static_cast<int>(s.text.size()));
  } else if (s.mode == "empty") {
    natsConnection_Publish(nc, reply, nullptr, 0);
  } else if (s.mode == "invalid") {
    natsConnection_Publish(nc, reply, "\xff\xfe", 2);
  }
  natsConnection_Flush(nc);
}

void Quiet(natsConnection*, natsSubscription*, natsStatus, void*) {}

int Usage() {
  std::fputs(
      "usage: em-responder --url HOST:PORT [--mode reply|empty|invalid|never] [--text TEXT]\n"
      "                    [--delay-ms N] [--record FILE] [--ready FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--url") {
      s.url = value;
    } else if (arg == "--mode") {
      s.mode = value;
    } else if (arg == "--text") {
      s.text = value;
    } else if (arg == "--delay-ms") {
      s.delay_ms = std::atoi(value.c_str());
    } else if (arg == "--record") {
      s.record = value;
    } else if (arg == "--ready") {
      s.ready = value;
    } else {
      return Usage();
    }
  }
  if (s.url.empty() ||
      (s.mode != "reply" && s.mode != "empty" && s.mode != "invalid" && s.mode != "never"))
    return Usage();

  // Block the stop signals before the client starts its threads, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  natsOptions* raw_opts = nullptr;
  if (natsOptions_Create(&raw_opts) != NATS_OK) return 1;
  util::NatsOptionsPtr opts(raw_opts);
  std::string address = "nats://" + s.url;
  natsOptions_SetURL(opts.get(), address.c_str());
  natsOptions_SetMaxReconnect(opts.get(), -1);
  natsOptions_SetReconnectWait(opts.get(), 100);
  natsOptions_SetReconnectJitter(opts.get(), 0, 0);
  natsOptions_SetErrorHandler(opts.get(), &Quiet, nullptr);

  natsConnection* raw_conn = nullptr;
  natsStatus st = natsConnection_Connect(&raw_conn, opts.get());
  util::NatsConnectionPtr conn(raw_conn);
  if (st != NATS_OK) {
    std::fprintf(stderr, "em-responder: connect: %s\n", natsStatus_GetText(st));
    return 1;
  }
  natsSubscription* raw_sub = nullptr;
  st = natsConnection_Subscribe(&raw_sub, conn.get(), "AddWarning", &OnRequest, &s);
  util::NatsSubscriptionPtr sub(raw_sub);
  if (st == NATS_OK) st = natsConnection_Flush(conn.get());
  if (st != NATS_OK) {
    std::fprintf(stderr, "em-responder: subscribe: %s\n", natsStatus_GetText(st));
    return 1;
  }
  if (!s.ready.empty()) {
    std::string tmp = s.ready + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, "ready\n", 6) || ::close(fd) != 0 ||
        ::rename(tmp.c_str(), s.ready.c_str()) != 0) {
      std::perror("em-responder: ready file");
      return 1;
    }
  }

  int sig = 0;
  sigwait(&stop, &sig);
  natsConnection_Close(conn.get());
  sub.reset();
  conn.reset();
  return 0;
}
