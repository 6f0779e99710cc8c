#include "databases/errors.h"

#include <errmsg.h>
#include <mysql.h>

#include <cerrno>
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

// Whether the error packet that set error `number` on `mysql` carried the SQL state marker "#".
// Connector/C puts "HY000" in place of a missing state and has no accessor that tells the two
// apart, but after a failed statement the connection stays open and its network buffer (the
// public field MYSQL::net) still holds that packet: 0xff, the error number in two bytes, then "#"
// and the state, or the message at once. Anything else found there (no buffer, another packet)
// keeps the library's state.
bool ErrorPacketHasState(MYSQL* mysql, unsigned int number) {
  const NET& net = mysql->net;
  if (!net.buff || !net.read_pos || net.read_pos < net.buff || net.read_pos + 4 > net.buff_end)
    return true;
  const unsigned char* p = net.read_pos;
  if (p[0] != 0xff || static_cast<unsigned int>(p[1] | (p[2] << 8)) != number) return true;
  return p[3] == '#';
}

std::string Server(const std::string& host, unsigned int port) {
  return "server on '" + host + "' port " + std::to_string(port);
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

const char* ServerSqlState(MYSQL* mysql, unsigned int number, const char* reported) {
  if (IsClientError(number) || ErrorPacketHasState(mysql, number)) return reported;
  return nullptr;
}

bool GreetingRead(MYSQL* mysql) {
  unsigned long caps = 0;
  return mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) == 0 && caps != 0;
}

std::string LoginErrorText(MYSQL* mysql) {
  // A server that refuses the connection before its greeting (too many connections, host
  // blocked) sends an error without SQL state, for it does not know yet that the client reads
  // one; no capabilities known means no greeting came. After the greeting a server sends the
  // state to this client. Should one not, it cannot be told: a failed login has freed the
  // library's network buffer with the packet in it, and the library reports "HY000".
  const char* state = GreetingRead(mysql) ? mysql_sqlstate(mysql) : nullptr;
  return ErrorText(mysql_errno(mysql), state, mysql_error(mysql));
}

std::string NotConnectedText(const std::string& host, unsigned int port, int cause,
                             std::chrono::seconds limit) {
  std::string why;
  switch (cause) {
    case ECONNREFUSED:
      why = "connection refused";
      break;
    case ETIMEDOUT:
      why = "no answer within " + std::to_string(limit.count()) + " s";
      break;
    case EHOSTUNREACH:
      why = "host unreachable";
      break;
    case ENETUNREACH:
      why = "network unreachable";
      break;
    default:
      why = std::strerror(cause);
      break;
  }
  return "Can't connect to " + Server(host, port) + ": " + why;
}

std::string NoGreetingText(const std::string& host, unsigned int port, std::chrono::seconds limit) {
  return "No greeting from " + Server(host, port) + " within " + std::to_string(limit.count()) +
         " s";
}

std::string InvalidPortText(std::string_view host, std::string_view port) {
  return "dial tcp: address " + std::string(host) + ":" + std::string(port) + ": invalid port";
}

std::string ParameterCountText(unsigned long wanted, size_t got) {
  return "statement expects " + std::to_string(wanted) + " parameters, got " + std::to_string(got);
}

}  // namespace databases
