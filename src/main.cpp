// equipment-monitoring: one monitoring run over the device registry, then exit.

#include "config/config.h"
#include "databases/mysql.h"
#include "logger/logger.h"
#include "service/eqiupmentMonitoringV2.h"
#include "util/natsUtil.h"

int main() {
  logger::Init();
  config::Init();
  databases::Init();
  util::InitNats();
  service::InitSettings();
  service::EquipmentMonitoring2();
  return 0;
}
