#include "util/natsUtil.h"

#include "config/config.h"
#include "util/console.h"
#include "util/stop.h"

namespace util {

std::string url;
NatsConnection* Nats = nullptr;

void InitNats() {
  url = config::Config.GetString("nats.url");
  PrintText("============Nats init============");
  Stop("nats 连接失败！", "message bus");
}

std::string EncodeWarning(const T_Warning&) { return {}; }

bool AddWarning(T_Warning) { return false; }

void SendWarning(std::string_view tSn, int64_t, std::string_view tDevName, std::string_view,
                 std::string_view msg) {
  PrintLine({tSn, tDevName, msg});
}

}  // namespace util
