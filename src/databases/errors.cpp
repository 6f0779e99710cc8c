#include "databases/errors.h"

#include <errmsg.h>

#include <cstdio>
#include <cstring>

namespace databases {

namespace {

// Error texts are printed as one console line each.
std::string OneLine(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

bool IsClientError(unsigned int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) ||
         (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

bool IsLostConnection(unsigned int number) {
  return number == CR_SERVER_LOST || number == CR_SERVER_GONE_ERROR;
}

std::string ErrorText(unsigned int number, const char* sqlstate, const char* message) {
  if (IsClientError(number)) {
    // Connector/C names the refused authentication method wrongly in this message (it prints a
    // fragment of the allowed list), so it gets a text of our own.
    if (number == CR_PLUGIN_NOT_ALLOWED)
      return "authentication method refused by the client (allowed: mysql_native_password, "
             "caching_sha2_password, sha256_password)";
    return OneLine(message);
  }
  // An error packet that carries a state has five characters of it; "00000" would mean no error.
  bool has_state = sqlstate && std::strlen(sqlstate) == 5 && std::strcmp(sqlstate, "00000") != 0;
  std::string msg = OneLine(message);
  char head[64];
  if (has_state)
    std::snprintf(head, sizeof head, "Error %u (%s): ", number, sqlstate);
  else
    std::snprintf(head, sizeof head, "Error %u: ", number);
  return head + msg;
}

std::string StatementErrorText(unsigned int number, const char* sqlstate, const char* message) {
  if (IsLostConnection(number)) return kInvalidConnection;
  return ErrorText(number, sqlstate, message);
}

std::string InvalidPortText(std::string_view host, std::string_view port) {
  return "dial tcp: address " + std::string(host) + ":" + std::string(port) + ": invalid port";
}

std::string ParameterCountText(unsigned long wanted, size_t got) {
  return "statement expects " + std::to_string(wanted) + " parameters, got " + std::to_string(got);
}

}  // namespace databases
