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

// What the secured login checked, appended to the client library's text of a failed TLS
// handshake so that the text names the check and the files: e.g. " (datasource.tls.mode
// verify-identity: chain against /etc/em/ca.pem, host name \"db1\")". Empty for kDisabled.
std::string TlsFailureContext(const Params& params);

}  // namespace databases
