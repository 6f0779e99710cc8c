// em-responder: a stand-in for the warning service in tests.
//
//   em-responder --url 127.0.0.1:PORT [--mode reply|empty|invalid|never] [--text TEXT]
//                [--delay-ms N] [--reply-bytes N] [--record FILE] [--ready FILE]
//
// Subscribes to "AddWarning". For each request it appends one record to the --record file
// (4-byte big-endian length, then the payload bytes, in one write), then answers by mode:
// reply: TEXT (default "ok"; with --reply-bytes, TEXT repeated and cut to N bytes) after
// --delay-ms; empty: an empty payload; invalid: the bytes
// ff fe (not UTF-8); never: no answer. Once subscribed and flushed it writes the --ready file.
// Runs until SIGTERM or SIGINT. Reconnects to the server without limit.

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "addWarningService.h"
#include "base/console.h"
#include "util/natsHandles.h"

namespace {

struct Settings {
  std::string url;
  std::string mode = "reply";
  std::string text = "ok";
  int delay_ms = 0;
  std::string record;
  int record_fd = -1;
  std::string ready;
};

// Appends one record in a single write, so that a reader sees whole records; the record is
// there before the answer leaves. No sync: readers are other processes on this machine.
void Record(int fd, const char* data, int len) {
  if (fd < 0) return;
  std::string rec(4, '\0');
  uint32_t n = static_cast<uint32_t>(len);
  rec[0] = static_cast<char>(n >> 24);
  rec[1] = static_cast<char>(n >> 16);
  rec[2] = static_cast<char>(n >> 8);
  rec[3] = static_cast<char>(n);
  if (len > 0) rec.append(data, static_cast<size_t>(len));
  base::WriteAll(fd, rec);
}

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* raw, void* closure) {
  util::NatsMsgPtr msg(raw);
  const Settings& s = *static_cast<const Settings*>(closure);
  Record(s.record_fd, natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get()));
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
}

int Usage() {
  std::fputs(
      "usage: em-responder --url HOST:PORT [--mode reply|empty|invalid|never] [--text TEXT]\n"
      "                    [--delay-ms N] [--reply-bytes N] [--record FILE] [--ready FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  long reply_bytes = -1;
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
    } else if (arg == "--reply-bytes") {
      reply_bytes = std::atol(value.c_str());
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
  if (reply_bytes >= 0) {
    if (s.text.empty()) return Usage();
    std::string text;
    while (text.size() < static_cast<size_t>(reply_bytes)) text += s.text;
    text.resize(static_cast<size_t>(reply_bytes));
    s.text = std::move(text);
  }

  if (!s.record.empty()) {
    s.record_fd = ::open(s.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.record_fd < 0) {
      std::perror("em-responder: record");
      return 1;
    }
  }
  return ServeAddWarning("em-responder", s.url, &OnRequest, &s, s.ready);
}
