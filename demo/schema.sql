-- The tables that equipment-monitoring reads. It only reads them; keeping them filled is the
-- business of the recorders' upload service. Columns other than those the job reads are
-- examples of what such a registry usually holds.

-- The device registry, one row per recorder. Only devices in state 1 are examined.
CREATE TABLE device (
  t_sn VARCHAR(64) NOT NULL PRIMARY KEY,   -- serial; names the data table z_device_data_<serial>
  t_dev_name VARCHAR(128) NOT NULL DEFAULT '',
  t__state TINYINT NOT NULL DEFAULT 1
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- The probes of each device. Only probes in state 1 are examined.
CREATE TABLE device_sensor (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t_id INT NOT NULL,                        -- probe id, matches t_id of the data table
  t_name VARCHAR(128) NOT NULL DEFAULT '',
  t__state TINYINT NOT NULL DEFAULT 1,
  KEY device_sensor_sn (t_sn, t__state)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Parameter rows; the one with the greatest ID (then the latest update_time) is current.
-- t_save_t is the upload interval in seconds; 0 means not set and raises a warning.
CREATE TABLE device_parameter (
  ID BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t_name VARCHAR(128) NULL,                 -- the device's name from now on; NULL shows as <nil>
  t_save_t INT NOT NULL DEFAULT 0,
  update_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  KEY device_parameter_sn (t_sn, ID)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Monitoring tasks: a device with tasks that end within the look-back window is examined over
-- each task's span instead of the last monitoring.equipmentHour hours. Times are local times
-- of the zone the job runs in.
CREATE TABLE device_task (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_sn VARCHAR(64) NOT NULL,
  t__ut_start DATETIME NOT NULL,
  t__ut_end DATETIME NOT NULL,
  KEY device_task_sn_end (t_sn, t__ut_end)
) DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One data table per device, named z_device_data_ followed by the serial, for example:
--
-- CREATE TABLE `z_device_data_DEMO-001` (
--   id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
--   t_id INT NOT NULL,                     -- probe id
--   t_t DECIMAL(6,2) NOT NULL,             -- temperature
--   t_rh DECIMAL(6,2) NOT NULL,            -- relative humidity
--   t_time DATETIME NOT NULL,              -- local time of the reading
--   KEY readings_probe_time (t_id, t_time)
-- );
--
-- demo/sample-data.sql creates those of the sample devices.
