#pragma once

#include <string>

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

// The text for a statement whose connection broke after it was sent.
inline constexpr const char* kInvalidConnection = "invalid connection";

}  // namespace databases
