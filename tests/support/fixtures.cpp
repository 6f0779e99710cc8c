/*
 * Fills the current database with one device whose readings each warm by 3 degrees, and keeps the
 * settings and line prefix that belong to them.
 */
#include "support/fixtures.h"

#include <string>

#include "support/servers.h"

namespace testing_support {

const char* const kMonitoringSettings =
    "monitoring:\n  temperature: 2\n  humidity: 5\n  equipmentHour: 24\n";

void RisingReadings(SqlAdmin& admin, int n) {
  admin.Exec(kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('D1', 'Room-1');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('D1', '1', 'probe-1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('D1', 'Room-1', '60')");
  CreateDataTable(admin, "D1");
  // seq counts minutes back from @t, so a larger seq is older and colder: seq 1 gives 197, seq 2
  // gives 194.
  admin.Exec(
      "SET @t = NOW() - INTERVAL 1 MINUTE;"
      "INSERT INTO z_device_data_D1 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, 200 - 3 * seq, 50, @t - INTERVAL seq MINUTE FROM seq_1_to_" +
      std::to_string(n));
}

const char* const kRisingWarning = "D1 Room-1 设备[D1]探头[1]";

}  // namespace testing_support
