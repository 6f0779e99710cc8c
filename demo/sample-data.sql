-- Sample registry and readings for the demo, relative to the server's NOW(). The job compares
-- these times with its own local clock, so the server and the job must share one time zone
-- (scripts/demo runs both on this machine). Load after schema.sql into an empty database.
--
-- With monitoring.temperature 2, monitoring.humidity 5 and monitoring.equipmentHour 24 the run
-- raises five warnings:
--   DEMO-001 Cold room  one task over the last 6 hours; a temperature rise of 2.7 on probe 1
--                       about two hours ago (an older task, ended 3 days ago, is not loaded)
--   DEMO-002 Warehouse  no parameter row: save interval not set (and so no gap rule)
--   DEMO-003 Office     no data table: the data query fails and is reported
--   DEMO-004 Lab        no tasks (last 24 hours); a 10-minute upload gap two hours ago, a
--                       temperature rise of 2.5 an hour ago, a humidity rise of 8 half an hour ago
--   DEMO-005 Spare      inactive: not examined

INSERT INTO device (t_sn, t_dev_name, t__state) VALUES
  ('DEMO-001', 'cold-room', 1),
  ('DEMO-002', 'warehouse', 1),
  ('DEMO-003', 'office', 1),
  ('DEMO-004', 'lab', 1),
  ('DEMO-005', 'spare', 0);

INSERT INTO device_sensor (t_sn, t_id, t_name, t__state) VALUES
  ('DEMO-001', 1, 'Top', 1),
  ('DEMO-001', 2, 'Bottom', 1),
  ('DEMO-002', 1, 'Shelf', 1),
  ('DEMO-003', 1, 'Desk', 1),
  ('DEMO-004', 1, 'Bench', 1),
  ('DEMO-004', 2, 'Door', 0),
  ('DEMO-005', 1, 'Box', 1);

-- The first row of DEMO-004 is superseded by the second (greater ID).
INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES
  ('DEMO-001', 'Cold room', 300),
  ('DEMO-003', 'Office', 60),
  ('DEMO-004', 'Lab (old)', 600),
  ('DEMO-004', 'Lab', 60),
  ('DEMO-005', 'Spare', 60);

INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES
  ('DEMO-001', NOW() - INTERVAL 6 HOUR, NOW()),
  ('DEMO-001', NOW() - INTERVAL 4 DAY, NOW() - INTERVAL 3 DAY);

-- 0 .. 9999, for generating readings without server-specific sequence features.
CREATE TEMPORARY TABLE demo_digits (d INT NOT NULL);
INSERT INTO demo_digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE TEMPORARY TABLE demo_seq (n INT NOT NULL PRIMARY KEY);
INSERT INTO demo_seq
  SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d
  FROM demo_digits a, demo_digits b, demo_digits c, demo_digits e;

CREATE TABLE `z_device_data_DEMO-001` (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_id INT NOT NULL,
  t_t DECIMAL(6,2) NOT NULL,
  t_rh DECIMAL(6,2) NOT NULL,
  t_time DATETIME NOT NULL,
  KEY readings_probe_time (t_id, t_time)
);
-- Every 5 minutes over the last 26 hours, both probes; probe 1 runs 2.5 warmer for the
-- last two hours.
INSERT INTO `z_device_data_DEMO-001` (t_id, t_t, t_rh, t_time)
  SELECT p.id, 4.0 + 0.1 * (s.n % 3) + IF(p.id = 1 AND s.n < 24, 2.5, 0), 60,
         NOW() - INTERVAL (5 * s.n) MINUTE
  FROM demo_seq s, (SELECT 1 AS id UNION ALL SELECT 2) p
  WHERE s.n < 312;

CREATE TABLE `z_device_data_DEMO-002` LIKE `z_device_data_DEMO-001`;
INSERT INTO `z_device_data_DEMO-002` (t_id, t_t, t_rh, t_time)
  SELECT 1, 18.0 + 0.2 * (s.n % 4), 40 + 0.5 * (s.n % 2), NOW() - INTERVAL (10 * s.n) MINUTE
  FROM demo_seq s
  WHERE s.n < 144;

CREATE TABLE `z_device_data_DEMO-004` LIKE `z_device_data_DEMO-001`;
-- Every minute over the last 24 hours, none from 120 to 129 minutes ago; 2.5 warmer for the
-- last hour, 8 points more humid for the last half hour.
INSERT INTO `z_device_data_DEMO-004` (t_id, t_t, t_rh, t_time)
  SELECT 1, IF(s.n < 60, 24.5, 22.0), IF(s.n < 30, 55, 47), NOW() - INTERVAL s.n MINUTE
  FROM demo_seq s
  WHERE s.n < 1440 AND s.n NOT BETWEEN 120 AND 129;
