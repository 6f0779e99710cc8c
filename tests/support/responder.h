#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// A warning payload decoded from its MessagePack map; fields that are missing or of another
// type stay empty.
struct DecodedWarning {
  std::vector<std::string> keys;  // in wire order
  std::optional<int64_t> T_tp, T_id, T_State;
  std::optional<std::string> T_sn, T_D_name, T_DS_name, T_Remark;
  bool T_Ut_is_timestamp = false;
  struct timespec T_Ut {};  // when T_Ut_is_timestamp
  bool T_ToAdmin_is_nil = false;
};

// The built em-responder standing in for the warning service on one nats-server: it answers
// every "AddWarning" request and records each payload. Started by the constructor (which waits
// until it is subscribed) and stopped by PID when the object goes away.
class Responder {
 public:
  // `extra_args` are passed on, e.g. {"--mode", "never"} or {"--text", "done"}.
  explicit Responder(const std::string& nats_url, const std::vector<std::string>& extra_args = {});
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  int pid() const { return proc_.pid(); }
  // Every payload received so far, in arrival order.
  std::vector<std::string> Payloads() const;
  // The same, decoded; a payload that is no MessagePack map fails the test and decodes empty.
  std::vector<DecodedWarning> Warnings() const;

 private:
  TempDir dir_;
  std::string record_;
  Background proc_;
};

// Decodes one payload; false when it is not a MessagePack map.
bool DecodeWarning(const std::string& payload, DecodedWarning* out);

}  // namespace testing_support
