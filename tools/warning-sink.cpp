// warning-sink: the sample warning service of the demo.
//
//   warning-sink --url HOST:PORT [--ready FILE] [--queue GROUP]
//
// Answers each "AddWarning" request with "ok", decodes its MessagePack map and prints one line
// per warning: type, serial, probe id, time (local date-time), state and remark. Writes the
// --ready file once subscribed. With --queue, subscribes in that queue group, so that several
// sinks share the requests (a service that answers concurrently). Runs until SIGTERM or SIGINT.

#include <nats/nats.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <msgpack.hpp>
#include <string>

#include "addWarningService.h"
#include "service/dateTime.h"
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
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(sec);
  return service::FormatTm(tm);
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
  // Answer first, then describe: the requester does not wait for our printing.
  const char* reply = natsMsg_GetReply(msg.get());
  if (reply != nullptr) natsConnection_PublishString(nc, reply, "ok");
  std::string line;
  try {
    line = Describe(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get()));
  } catch (const std::exception& e) {
    line = std::string("invalid warning: ") + e.what();
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fputs("usage: warning-sink --url HOST:PORT [--ready FILE] [--queue GROUP]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, ready, queue;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--url") {
      url = argv[++i];
    } else if (arg == "--ready") {
      ready = argv[++i];
    } else if (arg == "--queue") {
      queue = argv[++i];
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();

  return ServeAddWarning(
      "warning-sink", url, &OnRequest, nullptr, ready,
      [&url] {
        std::printf("warning-sink: listening on nats://%s\n", url.c_str());
        std::fflush(stdout);
      },
      queue);
}
