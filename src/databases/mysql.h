#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace databases {

class Rows;

// How the connection is secured, by the names of MySQL's ssl-mode.
enum class TlsMode {
  kDisabled,        // plain TCP; the client never asks for TLS
  kRequired,        // TLS; the server's certificate is not checked
  kVerifyCa,        // TLS; the chain is checked against tls_ca, or the system's roots
  kVerifyIdentity,  // as kVerifyCa, and the certificate must name the host
};

// Connection parameters, each as configured, never replaced by defaults.
struct Params {
  std::string host;
  std::string port;
  std::string dbname;
  std::string username;
  std::string password;
  TlsMode tls_mode = TlsMode::kDisabled;
  // PEM files: trusted CA, client certificate and its key; empty when not configured.
  std::string tls_ca{};
  std::string tls_cert{};
  std::string tls_key{};
};

// The handle to the one MySQL server: reuses an idle connection, opens a new one when none is
// usable. Every statement is a server-side prepared statement with all parameters bound as text;
// a statement text already prepared on the current connection is not prepared again, and one new
// on it is prepared and executed in one round trip (the client library sends both commands at
// once to a MariaDB server, one after the other to others). Used from
// one thread, one operation at a time. Error texts are one line: "Error %d (%s): %s",
// "Error %d: %s", "invalid connection", or the client's description of the failure.
class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Looks at the form of the parameters only, without contacting the server; nullptr when they
  // are refused (a database name containing "/").
  static std::unique_ptr<Handle> Prepare(const Params& params);

  // Runs a statement for its effect; any result is read to its end and dropped.
  bool Exec(std::string_view sql, std::string* err);
  // Runs a query with text parameters. On success *rows holds the open result (rows.h).
  bool Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows,
             std::string* err);
  // Runs a query and reads its first row into *row (the rest is discarded). Returns true when a
  // row came; false when there was none (*err empty) or the statement failed (*err set).
  bool QueryRow(std::string_view sql, const std::vector<std::string>& params,
                std::vector<std::optional<std::string>>* row, std::string* err);

  struct Impl;

 private:
  Handle();
  std::unique_ptr<Impl> impl_;
};

// The process-wide handle, set by Init() after the probe succeeded; never closed.
extern Handle* Db;

// Reads the optional datasource settings that secure the connection into *params:
// datasource.tls.mode, .tls.ca, .tls.cert, .tls.key and datasource.passwordFile (whose content,
// less one trailing line break, becomes the password). Absent or empty settings leave *params
// as it is. False with *err naming the setting (and file) that cannot be used: a value in place
// of the tls mapping, an unknown mode, a certificate or key without a mode, a certificate
// without its key, both password and passwordFile, a file that is missing, unreadable, not a
// regular file or too large, a key or password file that group or others may access (see
// base/secretFile.h), a password file that holds no password or a NUL byte. With mode disabled
// the files are not used (nor checked).
bool ReadSecuritySettings(Params* params, std::string* err);

// The setting datasource.connections as read by InitConnections(): over how many connections
// the run spreads its devices. 1: every statement goes through Db.
extern size_t connections;
inline constexpr size_t kMaxConnections = 64;

// Start-up stage, right after the configuration file and before any server is contacted: reads
// datasource.connections. Absent, null or empty text (a list or a mapping reads as such): 1.
// Otherwise a decimal number from 1 to kMaxConnections (no sign, no blanks); else start-up stops
// with a message naming the setting and its value.
void InitConnections();

// The handles the run spreads its devices over, set by Init(): Db first, then connections - 1
// more with the same parameters, each with its own connection (opened at its first statement),
// statement cache, idle check, retries and outage wait. Each is used by one thread at a time.
extern std::vector<Handle*>& Lanes;

// Start-up stage: reads the five datasource settings and the security settings, prepares the
// handle, probes it with "show tables", and sets Db (and Lanes), or stops start-up.
void Init();

}  // namespace databases
