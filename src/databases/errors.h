#pragma once

#include <chrono>
#include <string>

struct st_mysql;
struct st_mysql_stmt;

namespace databases {

// The one place that turns a failure of the MySQL client into our one-line error text: a server
// error reads "Error %d (%s): %s" (or "Error %d: %s" when the server sent no SQL state), a client
// failure reads as the library's description of it. `sqlstate` is nullptr when the server sent
// none.
std::string ErrorText(unsigned int number, const char* sqlstate, const char* message);

// The error of a failed statement on connection `mysql`, with the SQL state left out when the
// server's error packet carried none.
std::string StatementErrorText(st_mysql* mysql, st_mysql_stmt* stmt);

// The error of a failed login on `mysql` (a server's refusal, or the library's text).
std::string LoginErrorText(st_mysql* mysql);

// The text for a TCP connection to host:port that the server did not take; `cause` is the errno
// value that tells why (ECONNREFUSED, ETIMEDOUT after `limit`, EHOSTUNREACH, ENETUNREACH, ...).
std::string NotConnectedText(const std::string& host, unsigned int port, int cause,
                             std::chrono::seconds limit);

// The text for a server that took the TCP connection but sent no greeting within `limit`.
std::string NoGreetingText(const std::string& host, unsigned int port, std::chrono::seconds limit);

// The error numbers that the client library raises itself (as opposed to the server's).
bool IsClientError(unsigned int number);

// A connection that broke while a request was out: the statement may or may not have run.
bool IsLostConnection(unsigned int number);

// The text for a statement whose connection broke after it was sent.
inline constexpr const char* kInvalidConnection = "invalid connection";

}  // namespace databases
