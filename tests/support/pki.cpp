/*
 * Makes two certificate authorities and four certificates by running openssl, then records the
 * paths. The authorities come first, because Issue() signs with the key and certificate files that
 * MakeCa() leaves in the directory. An openssl run that fails throws and ends the construction.
 */
#include "support/pki.h"

#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace testing_support {
namespace {

void OpenSsl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, dir, std::chrono::seconds(60));
  // A run killed at the time limit has status 137 (128 + SIGKILL), so it throws here too.
  if (r.status != 0) throw std::runtime_error("openssl " + args.at(0) + ": " + r.err);
}

void MakeCa(const std::string& dir, const std::string& name) {
  OpenSsl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".pem", "-subj", "/CN=" + name, "-days", "2"});
}

void Issue(const std::string& dir, const std::string& ca, const std::string& name,
           const std::string& cn, const std::string& ext) {
  OpenSsl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", "/CN=" + cn});
  // -CAcreateserial creates the authority's serial number file if there is none yet, so the first
  // signing needs no preparation.
  std::vector<std::string> sign = {"x509",        "-req",   "-in",       name + ".csr",     "-CA",
                                   ca + ".pem",   "-CAkey", ca + ".key", "-CAcreateserial", "-out",
                                   name + ".pem", "-days",  "2"};
  if (!ext.empty()) {
    std::string file = dir + "/" + name + ".ext";
    // The text and the path reach the shell as $0 and $1, so it does not parse either of them as
    // code.
    Run({"/bin/sh", "-c", "printf '%s\\n' \"$0\" > \"$1\"", ext, file}, dir);
    sign.push_back("-extfile");
    sign.push_back(file);
  }
  OpenSsl(dir, sign);
}

}  // namespace

Pki::Pki(const std::string& dir) {
  MakeCa(dir, "ca");
  MakeCa(dir, "other-ca");
  Issue(dir, "ca", "server", "localhost", "subjectAltName=DNS:localhost");
  Issue(dir, "ca", "ip-server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
  Issue(dir, "ca", "client", "em-client", "extendedKeyUsage=clientAuth");
  // Has the same subject and usage as the client certificate above, so a test of the issuer
  // differs in nothing else but the key.
  Issue(dir, "other-ca", "other-client", "em-client", "extendedKeyUsage=clientAuth");
  ca = dir + "/ca.pem";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server.key";
  ip_server_cert = dir + "/ip-server.pem";
  ip_server_key = dir + "/ip-server.key";
  client_cert = dir + "/client.pem";
  client_key = dir + "/client.key";
  other_ca = dir + "/other-ca.pem";
  other_client_cert = dir + "/other-client.pem";
  other_client_key = dir + "/other-client.key";
}

}  // namespace testing_support
