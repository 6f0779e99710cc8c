#include "service/eqiupmentMonitoringV2.h"

#include "config/config.h"
#include "databases/mysql.h"
#include "util/console.h"
#include "util/natsUtil.h"

namespace service {

double thresholdTemperature = 0;
double thresholdHumidity = 0;
int64_t recordTime = 0;

void InitSettings() {
  thresholdTemperature = config::Config.GetFloat64("monitoring.temperature");
  thresholdHumidity = config::Config.GetFloat64("monitoring.humidity");
  recordTime = config::Config.GetInt64("monitoring.equipmentHour");
}

void EquipmentMonitoring2() {
  std::vector<Device> devices;
  HandleTsn(devices);
}

void HandleTsn(std::vector<Device>&) {}

void handleDeviceData(const Device&, const std::pair<std::string, std::string>&, int64_t,
                      std::string_view, std::string_view, databases::Rows&) {}

}  // namespace service
