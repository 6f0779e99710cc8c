// equipment-monitoring: one monitoring run over the device registry, then exit.

#include <csignal>

#include "base/secretFile.h"
#include "config/config.h"
#include "databases/mysql.h"
#include "logger/logger.h"
#include "service/eqiupmentMonitoringV2.h"
#include "service/metrics.h"
#include "service/runState.h"
#include "service/shard.h"
#include "util/natsUtil.h"

int main() {
  // A console whose reader has gone must not end the run: writes then fail and are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  logger::Init();
  config::Init();
  base::KeepOutOfCoreFiles();  // the configuration may hold the database password
  service::InitMetrics();  // from here on a start-up stop leaves the metrics file
  service::InitState();
  service::InitShard();
  util::InitInFlight();
  databases::InitConnections();
  databases::Init();
  util::InitNats();
  service::InitSettings();
  service::EquipmentMonitoring2();
  service::CloseState();
  service::WriteRunMetrics();
  return 0;
}
