-- Schema of a network configuration database, and the rows every new network starts with.
-- The template network database (BASE_NETWORK_DIR/BASE_NETWORK_FILE + TREL_NETWORK_EXT) is made
-- from this file (scripts/run.sh: sqlite3 <template> < sql/network_schema.sql); a new network is a
-- copy of the template. Every table has an "id" INTEGER PRIMARY KEY: the first row of an empty
-- table gets id 1, and new rows get the highest id plus one.

BEGIN TRANSACTION;

-- Roles: timing and payload parameters that device ports refer to by id. The three default roles
-- hold ids 1 to 3 (ANCHOR, SEEDER, DEFAULT TAG); the network-to-store loader finds the SEEDER
-- role by its name.
CREATE TABLE roles (
  id INTEGER PRIMARY KEY,
  name TEXT,
  network_period INTEGER,
  window_duration INTEGER,
  device_count INTEGER,
  accelerometer_period INTEGER,
  quaternion_period INTEGER,
  gyroscope_period INTEGER,
  magnetometer_period INTEGER,
  pressure_period INTEGER,
  temperature_period INTEGER,
  led_brightness TEXT,
  payload_overhead_size INTEGER,
  user_data_period INTEGER,
  user_data_size INTEGER
);
CREATE INDEX roles_name ON roles (name);
INSERT INTO roles VALUES (1, 'ANCHOR', 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0, 0, 0);
INSERT INTO roles VALUES (2, 'SEEDER', 97500, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0, 0, 0);
INSERT INTO roles VALUES (3, 'DEFAULT TAG', 97500, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0, 0, 0);

-- Linked ports. Read with "SELECT * FROM port_pairs" by the network-to-store loader, which uses the
-- column names in its keys: names and order are fixed. The index serves the lookup of a pair by its
-- two serial numbers and type (in either order: two probes); the service adds it to files stored
-- before it was part of this schema.
CREATE TABLE port_pairs (
  id INTEGER PRIMARY KEY,
  serial_number1 TEXT,
  interface_identifier1 INTEGER,
  serial_number2 TEXT,
  interface_identifier2 INTEGER,
  type TEXT
);
CREATE INDEX port_pairs_serials_type ON port_pairs (serial_number1, serial_number2, type);

-- Radio settings: one row, id 1.
CREATE TABLE uwb_settings (
  id INTEGER PRIMARY KEY,
  channel INTEGER,
  prf INTEGER,
  preamble_code INTEGER,
  preamble_length INTEGER,
  bit_rate TEXT
);
INSERT INTO uwb_settings VALUES (1, 5, 64, 11, 64, '6.8Mbps');

-- Key/value settings. setting_class "system" with setting_id 0 marks a network-wide setting
-- ("run_mode", "static_server_id", ...); "role" rows belong to the role whose id is setting_id,
-- "interface" rows to the device port whose id is setting_id.
CREATE TABLE settings (
  id INTEGER PRIMARY KEY,
  setting_class TEXT,
  setting_id INTEGER,
  key TEXT,
  value TEXT
);
CREATE INDEX settings_key ON settings (key, setting_class, setting_id);
CREATE INDEX settings_owner ON settings (setting_class, setting_id);

-- Devices of the network and their ports.
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  serial_number TEXT,
  is_enabled INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX devices_serial_number ON devices (serial_number);

CREATE TABLE interfaces (
  id INTEGER PRIMARY KEY,
  device_id INTEGER,
  role_id INTEGER,
  x REAL,
  y REAL,
  z REAL,
  identifier INTEGER
);
CREATE INDEX interfaces_device_id ON interfaces (device_id);
CREATE INDEX interfaces_role_id ON interfaces (role_id);

-- BXP output streams: the reserved "command" stream (id 1) and the data stream (id 2) are the
-- built-in defaults.
CREATE TABLE bxp_streams (
  id INTEGER PRIMARY KEY,
  name TEXT,
  ip_address TEXT,
  port INTEGER,
  interface TEXT,
  interface_port INTEGER,
  ttl INTEGER
);
CREATE INDEX bxp_streams_name ON bxp_streams (name);
INSERT INTO bxp_streams VALUES (1, 'command', '239.255.76.67', 7672, '0.0.0.0/0', NULL, 0);
INSERT INTO bxp_streams VALUES (2, 'data', '239.255.76.67', 7673, '0.0.0.0/0', NULL, 0);

-- Zone bound boxes in millimetres; box 1 is the default box.
CREATE TABLE zone_bounds (
  id INTEGER PRIMARY KEY,
  min_x INTEGER,
  max_x INTEGER,
  min_y INTEGER,
  max_y INTEGER,
  min_z INTEGER,
  max_z INTEGER
);
INSERT INTO zone_bounds VALUES (1, -1000000, 1000000, -1000000, 1000000, -1000000, 1000000);

-- The fleet image path of the network (one row). Copied to the store by the loader.
CREATE TABLE fleet_images (
  id INTEGER PRIMARY KEY,
  path TEXT
);
INSERT INTO fleet_images VALUES (1, '/usr/lib/device-images/');

-- Devices that the network runs in test mode. Copied to the store by the loader.
CREATE TABLE test_mode_devices (
  id INTEGER PRIMARY KEY,
  serial_number TEXT
);

-- Default values of the system settings, read from the template database (read only).
CREATE TABLE baseline_settings (
  id INTEGER PRIMARY KEY,
  key TEXT,
  value TEXT
);
CREATE INDEX baseline_settings_key ON baseline_settings (key);
INSERT INTO baseline_settings (key, value) VALUES ('run_mode', 'mt');
INSERT INTO baseline_settings (key, value) VALUES ('channel', '5');
INSERT INTO baseline_settings (key, value) VALUES ('prf', '64');
INSERT INTO baseline_settings (key, value) VALUES ('preamble_code', '11');
INSERT INTO baseline_settings (key, value) VALUES ('preamble_length', '64');
INSERT INTO baseline_settings (key, value) VALUES ('bit_rate', '6.8Mbps');

COMMIT;
