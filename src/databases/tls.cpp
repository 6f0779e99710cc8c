#include "databases/tls.h"

#include <arpa/inet.h>
#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Needs mysql.h first.
#include <ma_pvio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/secretFile.h"
#include "config/config.h"
#include "config/settings.h"

namespace databases {
namespace {

constexpr std::string_view kModeKey = config::Key("datasource.tls.mode");

bool ParseTlsMode(const std::string& text, TlsMode* mode) {
  // The names operators know from MySQL's ssl-mode, in either letter case.
  struct Name {
    std::string_view name;
    TlsMode mode;
  };
  static constexpr Name kNames[] = {{"disabled", TlsMode::kDisabled},
                                    {"required", TlsMode::kRequired},
                                    {"verify-ca", TlsMode::kVerifyCa},
                                    {"verify-identity", TlsMode::kVerifyIdentity}};
  for (const Name& n : kNames) {
    if (text.size() != n.name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < text.size() && same; ++i)
      same = (text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]) == n.name[i];
    if (same) {
      *mode = n.mode;
      return true;
    }
  }
  return false;
}

// Quotes a setting's value in an error text; control characters are shown as escapes.
std::string Shown(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// OpenSSL's default location of trusted certificates, or the one its variable names.
std::string DefaultLocation(const char* variable, const char* fallback) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? named : fallback;
}

// Whether the login checks the host name (verify-identity).
bool StrictHostCheck(MYSQL* mysql) {
  my_bool verify = 0;
  return mysql_get_optionv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify) == 0 && verify;
}

// The library's TLS container, as ma_tls.h declares it (that header cannot be included without
// the library's internal definitions): the OpenSSL session is its third member.
struct TlsContainer {
  void* data;
  MARIADB_PVIO* pvio;
  void* ssl;
};

// The TLS session of the connection, as the library's OpenSSL layer keeps it.
SSL* TlsSession(MYSQL* mysql) {
  MARIADB_PVIO* pvio = mysql->net.pvio;
  if (pvio == nullptr || pvio->ctls == nullptr) return nullptr;
  return static_cast<SSL*>(static_cast<TlsContainer*>(pvio->ctls)->ssl);
}

// The first method of every secured login. The client library sends the login packet (user name,
// the method's first answer, database, attributes) at the method's first write, after it has
// started TLS when the greeting offers it; a greeting without TLS it would answer in plain text
// under required and verify-ca. This method looks at the greeting first and gives up before a
// single byte goes out. Where the server offers TLS it writes an empty answer, to which the
// server replies by naming the account's own method, which the library then runs over TLS.
int FirstAuthenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  if ((mysql->server_capabilities & CLIENT_SSL) == 0) {
    mysql->net.last_errno = CR_SSL_CONNECTION_ERROR;
    std::strncpy(mysql->net.last_error, kNoTlsText, sizeof mysql->net.last_error - 1);
    mysql->net.last_error[sizeof mysql->net.last_error - 1] = '\0';
    std::memcpy(mysql->net.sqlstate, "HY000", sizeof "HY000");  // SQLSTATE_LENGTH + 1
    return CR_ERROR;
  }
  static const unsigned char kEmpty = 0;
  if (vio->write_packet(vio, &kEmpty, 0) != 0) return CR_ERROR;
  // TLS is up and the server's certificate passed the library's checks. Under verify-identity
  // its name is checked again, strictly, before the answer to the server's scramble goes out.
  if (!StrictHostCheck(mysql)) return CR_OK;
  SSL* ssl = TlsSession(mysql);
  X509* cert = ssl == nullptr ? nullptr : SSL_get0_peer_certificate(ssl);
  if (cert != nullptr && mysql->host != nullptr && CertificateNamesHost(cert, mysql->host))
    return CR_OK;
  mysql->net.last_errno = CR_SSL_CONNECTION_ERROR;
  std::strncpy(mysql->net.last_error, kHostMismatchText, sizeof mysql->net.last_error - 1);
  mysql->net.last_error[sizeof mysql->net.last_error - 1] = '\0';
  std::memcpy(mysql->net.sqlstate, "HY000", sizeof "HY000");
  return CR_ERROR;
}

// An authentication method as the library registers it: the common header of its plugins, which
// mysql.h declares, and the method's one function. (mysql/client_plugin.h, which declares the
// same, cannot be included: it includes a header that Debian's package does not ship.)
struct AuthenticationMethod {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int kAuthenticationPlugin = 2;               // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned kAuthenticationInterface = 0x0100;  // ..._PLUGIN_INTERFACE_VERSION

AuthenticationMethod first_method = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    kFirstMethod,
    "equipment-monitoring",
    "Refuses a login without TLS before anything is sent",
    {1, 0, 0},
    "GPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &FirstAuthenticate,
};

// Registered once for the process; false when the library refuses it.
bool RegisterFirstMethod() {
  static bool registered = [] {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return false;
    bool ok = mysql_client_register_plugin(
                  m, reinterpret_cast<st_mysql_client_plugin*>(&first_method)) != nullptr;
    mysql_close(m);
    return ok;
  }();
  return registered;
}

}  // namespace

bool CertificateNamesHost(X509* cert, const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
      inet_pton(AF_INET6, host.c_str(), address) == 1)
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  // The subject's common name only counts for a certificate without any alternative name.
  unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0)
    flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  return X509_check_host(cert, host.data(), host.size(), flags, nullptr) == 1;
}

bool ReadSecuritySettings(Params* params, std::string* err) {
  const config::Tree& cfg = config::Config;
  // A text where the mapping belongs ("tls: required") would silently leave the connection
  // plain.
  if (!cfg.GetString("datasource.tls").empty()) {
    *err = "datasource.tls: expected a mapping (mode, ca, cert, key), found a value";
    return false;
  }
  const std::string mode = cfg.GetString(kModeKey);
  if (!mode.empty() && !ParseTlsMode(mode, &params->tls_mode)) {
    *err = std::string(kModeKey) + ": " + Shown(mode) +
           " is not one of disabled, required, verify-ca, verify-identity";
    return false;
  }
  struct File {
    const char* key;
    std::string* value;
  } files[] = {{config::Key("datasource.tls.ca").data(), &params->tls_ca},
               {config::Key("datasource.tls.cert").data(), &params->tls_cert},
               {config::Key("datasource.tls.key").data(), &params->tls_key}};
  for (const File& f : files) {
    *f.value = cfg.GetString(f.key);
    if (f.value->empty()) continue;
    // Certificates without a mode would silently give a plain connection.
    if (mode.empty()) {
      *err = std::string(f.key) + " is set without " + std::string(kModeKey) +
             ": set it to required, verify-ca or verify-identity (or disabled)";
      return false;
    }
    if (params->tls_mode == TlsMode::kDisabled) {
      f.value->clear();  // not used: the connection is plain by choice
      continue;
    }
    const bool secret = f.value == &params->tls_key;
    if (!(secret ? base::CheckSecretFile(f.key, *f.value, err)
                 : base::CheckReadableFile(f.key, *f.value, err)))
      return false;
  }
  if (params->tls_mode != TlsMode::kDisabled &&
      params->tls_cert.empty() != params->tls_key.empty()) {
    *err = params->tls_cert.empty() ? "datasource.tls.key is set without datasource.tls.cert"
                                    : "datasource.tls.cert is set without datasource.tls.key";
    return false;
  }

  const std::string password_file = cfg.GetString(config::Key("datasource.passwordFile"));
  if (password_file.empty()) return true;
  if (!params->password.empty()) {
    *err = "datasource.password and datasource.passwordFile are both set: give only one";
    return false;
  }
  std::string content;
  if (!base::ReadSecretFile(config::Key("datasource.passwordFile"), password_file, &content, err))
    return false;
  // One trailing line break, as an editor or `echo` leaves it.
  if (content.ends_with("\r\n"))
    content.resize(content.size() - 2);
  else if (content.ends_with('\n'))
    content.pop_back();
  // An empty password would log in without one; a NUL byte would cut it short in the library.
  const char* wrong = content.empty()                           ? "holds no password"
                      : content.find('\0') != std::string::npos ? "holds a NUL byte"
                                                                : nullptr;
  if (wrong != nullptr) {
    *err = "datasource.passwordFile: " + base::Printable(password_file) + ": " + wrong;
    base::Wipe(&content);
    return false;
  }
  base::Wipe(&params->password);
  params->password.swap(content);
  return true;
}

bool ApplyTlsOptions(MYSQL* mysql, const Params& params) {
  if (params.tls_mode == TlsMode::kDisabled) return true;
  my_bool on = 1;
  my_bool off = 0;
  const bool verify = params.tls_mode != TlsMode::kRequired;
  const bool identity = params.tls_mode == TlsMode::kVerifyIdentity;
  // The library checks the chain whenever it is given trusted certificates, and the host name
  // when asked to verify the server's certificate. Without a CA of its own a verifying mode
  // trusts the system's roots, which the library only loads when named.
  if (!RegisterFirstMethod() || mysql_optionsv(mysql, MYSQL_DEFAULT_AUTH, kFirstMethod) ||
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on) ||
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, identity ? &on : &off))
    return false;
  if (verify) {
    if (!params.tls_ca.empty()) {
      if (mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, params.tls_ca.c_str())) return false;
    } else {
      // The system's roots where OpenSSL finds them by default (SSL_CERT_FILE and SSL_CERT_DIR
      // name other places, as for every program that uses OpenSSL's defaults). The bundle is
      // named only when it can be read: a system without one still has the directory.
      std::string file =
          DefaultLocation(X509_get_default_cert_file_env(), X509_get_default_cert_file());
      std::string dir =
          DefaultLocation(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
      std::string unused;
      if (base::CheckReadableFile("", file, &unused) &&
          mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, file.c_str()))
        return false;
      if (mysql_optionsv(mysql, MYSQL_OPT_SSL_CAPATH, dir.c_str())) return false;
    }
  }
  if (!params.tls_cert.empty() &&
      (mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, params.tls_cert.c_str()) ||
       mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, params.tls_key.c_str())))
    return false;
  return true;
}

bool TlsInUse(MYSQL* mysql, const Params& params) {
  return params.tls_mode == TlsMode::kDisabled || mysql_get_ssl_cipher(mysql) != nullptr;
}

std::string TlsFailureContext(const Params& params) {
  std::string checks;
  switch (params.tls_mode) {
    case TlsMode::kDisabled:
      return "";
    case TlsMode::kRequired:
      checks = "required: server certificate not checked";
      break;
    case TlsMode::kVerifyCa:
    case TlsMode::kVerifyIdentity:
      checks = params.tls_mode == TlsMode::kVerifyCa ? "verify-ca: " : "verify-identity: ";
      checks +=
          "chain against " + (params.tls_ca.empty() ? std::string("the system's trusted roots")
                                                    : base::Printable(params.tls_ca));
      if (params.tls_mode == TlsMode::kVerifyIdentity)
        checks += ", host name " + Shown(params.host.empty() ? "localhost" : params.host);
      break;
  }
  if (!params.tls_cert.empty())
    checks += "; client certificate " + base::Printable(params.tls_cert) + " with key " +
              base::Printable(params.tls_key);
  return " (" + std::string(kModeKey) + " " + checks + ")";
}

}  // namespace databases
