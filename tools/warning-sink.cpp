// warning-sink: the sample warning service of the demo.
//
//   warning-sink --url HOST:PORT [--ready FILE]
//
// Answers each "AddWarning" request with "ok", decodes its MessagePack map and prints one line
// per warning: type, serial, probe id, time (local date-time), state and remark. Writes the
// --ready file once subscribed. Runs until SIGTERM or SIGINT.

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <msgpack.hpp>
#include <string>

#include "util/natsHandles.h"

namespace {

uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The timestamp extension (type -1) in any of its three forms.
bool DecodeTime(const msgpack::object& o, int64_t* sec, int64_t* nsec) {
  if (o.type != msgpack::type::EXT || o.via.ext.type() != -1) return false;
  const char* d = o.via.ext.data();
  switch (o.via.ext.size) {
    case 4:
      *sec = static_cast<int64_t>(BigEndian(d, 4));
      *nsec = 0;
      return true;
    case 8: {
      uint64_t v = BigEndian(d, 8);
      *nsec = static_cast<int64_t>(v >> 34);
      *sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      return true;
    }
    case 12:
      *nsec = static_cast<int64_t>(BigEndian(d, 4));
      *sec = static_cast<int64_t>(BigEndian(d + 4, 8));
      return true;
    default:
      return false;
  }
}

std::string LocalTime(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return std::to_string(sec);
  return buf;
}

std::string Describe(const char* data, int len) {
  msgpack::object_handle oh = msgpack::unpack(data, static_cast<size_t>(len));
  const msgpack::object& root = oh.get();
  if (root.type != msgpack::type::MAP) return "invalid warning: not a map";
  std::string type, serial, probe, when, state, remark;
  for (uint32_t i = 0; i < root.via.map.size; ++i) {
    const msgpack::object_kv& kv = root.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) continue;
    std::string key = kv.key.as<std::string>();
    const msgpack::object& v = kv.val;
    if (key == "T_tp") {
      type = std::to_string(v.as<int64_t>());
    } else if (key == "T_sn") {
      serial = v.as<std::string>();
    } else if (key == "T_id") {
      probe = std::to_string(v.as<int64_t>());
    } else if (key == "T_Ut") {
      int64_t sec = 0, nsec = 0;
      when = DecodeTime(v, &sec, &nsec) ? LocalTime(sec) : "?";
    } else if (key == "T_State") {
      state = std::to_string(v.as<int64_t>());
    } else if (key == "T_Remark") {
      remark = v.as<std::string>();
    }
  }
  return "warning type=" + type + " serial=" + serial + " probe=" + probe + " time=" + when +
         " state=" + state + " remark=" + remark;
}

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* raw, void*) {
  util::NatsMsgPtr msg(raw);
  std::string line;
  try {
    line = Describe(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get()));
  } catch (const std::exception& e) {
    line = std::string("invalid warning: ") + e.what();
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  const char* reply = natsMsg_GetReply(msg.get());
  if (reply != nullptr) {
    natsConnection_PublishString(nc, reply, "ok");
    natsConnection_Flush(nc);
  }
}

void Quiet(natsConnection*, natsSubscription*, natsStatus, void*) {}

int Usage() {
  std::fputs("usage: warning-sink --url HOST:PORT [--ready FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, ready;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--url") {
      url = argv[++i];
    } else if (arg == "--ready") {
      ready = argv[++i];
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  natsOptions* raw_opts = nullptr;
  if (natsOptions_Create(&raw_opts) != NATS_OK) return 1;
  util::NatsOptionsPtr opts(raw_opts);
  std::string address = "nats://" + url;
  natsOptions_SetURL(opts.get(), address.c_str());
  natsOptions_SetMaxReconnect(opts.get(), -1);
  natsOptions_SetErrorHandler(opts.get(), &Quiet, nullptr);
  natsConnection* raw_conn = nullptr;
  natsStatus st = natsConnection_Connect(&raw_conn, opts.get());
  util::NatsConnectionPtr conn(raw_conn);
  if (st != NATS_OK) {
    std::fprintf(stderr, "warning-sink: connect: %s\n", natsStatus_GetText(st));
    return 1;
  }
  natsSubscription* raw_sub = nullptr;
  st = natsConnection_Subscribe(&raw_sub, conn.get(), "AddWarning", &OnRequest, nullptr);
  util::NatsSubscriptionPtr sub(raw_sub);
  if (st == NATS_OK) st = natsConnection_Flush(conn.get());
  if (st != NATS_OK) {
    std::fprintf(stderr, "warning-sink: subscribe: %s\n", natsStatus_GetText(st));
    return 1;
  }
  std::printf("warning-sink: listening on %s\n", address.c_str());
  std::fflush(stdout);
  if (!ready.empty()) {
    std::string tmp = ready + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr || std::fputs("ready\n", f) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), ready.c_str()) != 0) {
      std::perror("warning-sink: ready file");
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
