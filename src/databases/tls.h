#pragma once

// The secured connection: the TLS options handed to the client library.

#include <string>

#include "databases/mysql.h"

struct st_mysql;
typedef struct x509_st X509;

namespace databases {

// Sets the client library's TLS options for params.tls_mode on `mysql`, before it connects, and
// makes kFirstMethod the login's first method. kDisabled sets nothing (the connection keeps the
// plain-TCP options). False when the library refuses an option.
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

// The text of a certificate that does not name the host under verify-identity, as the library
// words its own refusal.
inline constexpr const char* kHostMismatchText =
    "TLS/SSL error: Validation of SSL server certificate failed";

// Whether `cert` names `host` as verify-identity demands, stricter than the client library: an
// IP address (v4 or v6) matches an iPAddress alternative name only; a DNS name matches DNS
// alternative names only (the common name counts only when the certificate has no alternative
// names at all), a wildcard only as the whole left-most label ("*.example.test", never
// "d*.example.test").
bool CertificateNamesHost(X509* cert, const std::string& host);

// What the secured login checked, appended to the client library's text of a failed TLS
// handshake so that the text names the check and the files: e.g. " (datasource.tls.mode
// verify-identity: chain against /etc/em/ca.pem, host name \"db1\")". Empty for kDisabled.
std::string TlsFailureContext(const Params& params);

}  // namespace databases
