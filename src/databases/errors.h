#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

struct st_mysql;

namespace databases {

// The one place that turns a failure of the MySQL client into our one-line error text: a server
// error reads "Error %d (%s): %s" (or "Error %d: %s" when the server sent no SQL state), a client
// failure reads as the library's description of it. `sqlstate` is nullptr when the server sent
// none.
std::string ErrorText(unsigned int number, const char* sqlstate, const char* message);

// The error numbers that the client library raises itself (as opposed to the server's).
bool IsClientError(unsigned int number);

// A connection that broke while a request was out: the statement may or may not have run.
bool IsLostConnection(unsigned int number);

// The text of a failed statement (prepare, execute): ErrorText, except that a connection that
// broke while the statement was out reads kInvalidConnection.
std::string StatementErrorText(unsigned int number, const char* sqlstate, const char* message);

// The SQL state to print for server error `number` on connection `mysql`, whose library reports
// `reported`: nullptr when the server's error packet carried no state.
const char* ServerSqlState(st_mysql* mysql, unsigned int number, const char* reported);

// Whether the server's greeting has been read on `mysql`: its capability flags are known from
// then on.
bool GreetingRead(st_mysql* mysql);

// The error of a failed login on `mysql` (a server's refusal, or the library's text).
std::string LoginErrorText(st_mysql* mysql);

// A TCP connection to host:port that the server did not take; `cause` is the errno value that
// tells why (ECONNREFUSED, ETIMEDOUT after `limit`, EHOSTUNREACH, ENETUNREACH, ...).
std::string NotConnectedText(const std::string& host, unsigned int port, int cause,
                             std::chrono::seconds limit);

// A server that took the TCP connection but sent no greeting within `limit`.
std::string NoGreetingText(const std::string& host, unsigned int port, std::chrono::seconds limit);

// The texts of the failures that the program finds itself, beside the client library's.

// A statement whose connection broke after it was sent, or no usable connection after three.
inline constexpr const char* kInvalidConnection = "invalid connection";
inline constexpr const char* kOutOfMemory = "out of memory";
// The library would send the operating-system user's name in place of an empty one.
inline constexpr const char* kEmptyUserName =
    "empty user name: the client library would log in as the system user";
inline constexpr const char* kOptionRefused = "the client library refused a connection option";
inline constexpr const char* kNoKeepAlive = "cannot switch on TCP keep-alive";
// The datasource port is not a decimal number from 1 to 65535.
std::string InvalidPortText(std::string_view host, std::string_view port);
// A statement run with another number of parameters than its text has markers.
std::string ParameterCountText(unsigned long wanted, size_t got);

}  // namespace databases
