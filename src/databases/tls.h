#pragma once

// The secured connection: the TLS options handed to the client library.

#include <string>

#include "databases/mysql.h"

struct st_mysql;

namespace databases {

// Sets the client library's TLS options for params.tls_mode on `mysql`, before it connects.
// kDisabled sets nothing (the connection keeps the plain-TCP options). False when the library
// refuses an option.
bool ApplyTlsOptions(st_mysql* mysql, const Params& params);

// Whether the connection `mysql`, just opened, is encrypted as params.tls_mode demands (always
// true for kDisabled).
bool TlsInUse(st_mysql* mysql, const Params& params);

// The method every secured login begins with (tls.cpp): it refuses a greeting without TLS before
// the library sends anything. The list of methods the library may use names it too.
inline constexpr const char* kFirstMethod = "tls_before_login";

// The text of a server that offered no TLS to a secured connection, as the library words it.
inline constexpr const char* kNoTlsText =
    "TLS/SSL error: SSL is required, but the server does not support it";

// What the secured login checked, appended to the client library's text of a failed TLS
// handshake so that the text names the check and the files: e.g. " (datasource.tls.mode
// verify-identity: chain against /etc/em/ca.pem, host name \"db1\")". Empty for kDisabled.
std::string TlsFailureContext(const Params& params);

}  // namespace databases
