#pragma once

// The one list of the job's settings: every key of config.yaml that some module reads, its kind,
// its accepted range and what its absence means. The modules read their settings through Key(),
// which accepts only a key of this list (at compile time), so a setting cannot be read without
// being listed here; tests/config_test.cpp checks that the README's key table, the manual page
// and contrib/config.yaml name exactly these keys.

#include <cstddef>
#include <string_view>

namespace config {

enum class SettingKind {
  kText,     // read as text
  kInteger,  // a 64-bit integer
  kFloat,    // a floating-point number
  kCount,    // how many of something side by side: 1 to `most` (CountSetting)
  kFile,     // the path of a file the job reads or writes
  kChoice,   // one of the words listed in `range`
  kShard,    // "k/n" with 1 <= k <= n
};

struct Setting {
  std::string_view key;  // as the documentation writes it; matched regardless of letter case
  SettingKind kind;
  std::string_view range;   // the values accepted, for the reader
  std::string_view absent;  // what an absent (or empty) key means
  size_t most = 0;          // kCount: the largest value accepted
};

inline constexpr Setting kSettings[] = {
    {"datasource.host", SettingKind::kText, "host name or address", "empty"},
    {"datasource.port", SettingKind::kText, "port number", "empty (no default)"},
    {"datasource.dbname", SettingKind::kText, "database name", "empty"},
    {"datasource.username", SettingKind::kText, "must not be empty", "empty"},
    {"datasource.password", SettingKind::kText, "any text", "empty"},
    {"datasource.passwordFile", SettingKind::kFile, "a readable file", "datasource.password"},
    {"datasource.tls.mode", SettingKind::kChoice, "disabled, required, verify-ca, verify-identity",
     "disabled"},
    {"datasource.tls.ca", SettingKind::kFile, "PEM file", "the system's trust store"},
    {"datasource.tls.cert", SettingKind::kFile, "PEM file, with datasource.tls.key", "none"},
    {"datasource.tls.key", SettingKind::kFile, "PEM file, with datasource.tls.cert", "none"},
    {"datasource.connections", SettingKind::kCount, "1 to 64", "1", 64},
    {"nats.url", SettingKind::kText, "host:port, several separated by \",\"",
     "nats://localhost:4222"},
    {"nats.tls.ca", SettingKind::kFile, "PEM file", "no TLS"},
    {"nats.tls.cert", SettingKind::kFile, "PEM file, with nats.tls.key", "none"},
    {"nats.tls.key", SettingKind::kFile, "PEM file, with nats.tls.cert", "none"},
    {"nats.credentials", SettingKind::kFile, "credentials file (JWT and seed)", "none"},
    {"nats.nkeySeed", SettingKind::kFile, "NKey seed file", "none"},
    {"nats.maxInFlight", SettingKind::kCount, "1 to 1024", "1", 1024},
    {"monitoring.temperature", SettingKind::kFloat, "any number", "0"},
    {"monitoring.humidity", SettingKind::kFloat, "any number", "0"},
    {"monitoring.equipmentHour", SettingKind::kInteger, "hours", "0"},
    {"monitoring.metricsFile", SettingKind::kFile, "a path the job may write", "no file"},
    {"monitoring.shard", SettingKind::kShard, "k/n with 1 <= k <= n", "the whole fleet"},
    {"monitoring.stateFile", SettingKind::kFile, "a path the job may write (SQLite)", "no state"},
};

// The listed setting of `key`. Used at compile time: a key that is not listed does not compile.
consteval const Setting& Listed(std::string_view key) {
  for (const Setting& s : kSettings)
    if (s.key == key) return s;
  throw "not a listed setting";  // never reached at run time: the call does not compile
}

// `key` itself, once it is known to be listed: the form in which modules name a setting.
consteval std::string_view Key(std::string_view key) { return Listed(key).key; }

}  // namespace config
