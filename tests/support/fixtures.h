#pragma once

// Fixtures that several test files build on: a registry with readings, and the settings its
// warnings are counted against.

namespace testing_support {

class SqlAdmin;

// The monitoring: mapping of config.yaml that the fixtures here are made for: a rise of more
// than 2 degrees or 5 points of humidity warns; the default window is the last 24 hours.
extern const char* const kMonitoringSettings;

// In the current database of `admin`: the monitoring tables with device D1 "Room-1" (probe 1,
// save interval 60) and `n` readings a minute apart in the default window, each 3 degrees above
// the one before: n - 1 temperature warnings, nothing else.
void RisingReadings(SqlAdmin& admin, int n);
// The beginning of the console line of each warning of RisingReadings().
extern const char* const kRisingWarning;

}  // namespace testing_support
