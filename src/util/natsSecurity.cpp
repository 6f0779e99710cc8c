#include "util/natsSecurity.h"

#include <nats/nats.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/secretFile.h"
#include "config/config.h"
#include "config/settings.h"
#include "util/natsAddress.h"

namespace util {
namespace {

constexpr const char* kCaKey = config::Key("nats.tls.ca").data();
constexpr const char* kCertKey = config::Key("nats.tls.cert").data();
constexpr const char* kKeyKey = config::Key("nats.tls.key").data();
constexpr const char* kCredentialsKey = config::Key("nats.credentials").data();
constexpr const char* kSeedKey = config::Key("nats.nkeySeed").data();

// The client library's text for its last failure, one line, without its call-stack details.
std::string LastErrorText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string out = text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  // The client puts the place in its source in front: "(conn.c:733): ".
  if (out.starts_with('(')) {
    size_t end = out.find("): ");
    if (end != std::string::npos && out.find(".c:") < end) out.erase(0, end + 3);
  }
  return out;
}

// NKeys are written in base32 (RFC 4648 alphabet, no padding): a prefix byte telling the kind
// of key, the key, and a CRC-16 (XMODEM) of both in little-endian order. A user seed carries two
// prefix bytes, "seed" and "user" packed into 16 bits, then the ed25519 private seed.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr uint8_t kPrefixUser = 20 << 3;  // 'U'

uint16_t Crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

bool Base32Decode(std::string_view in, std::string* out) {
  out->clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kBase32.find(c);
    if (v == std::string_view::npos) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return true;
}

std::string Base32Encode(const uint8_t* data, size_t n) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

// The first word of `text` that begins with `prefix`, as seed files and credentials files hold
// it (alone on its line, or between the framing lines).
std::string_view FindWord(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" \t\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    if (word.starts_with(prefix)) return word;
    pos = end + 1;
  }
  return {};
}

bool Base64UrlText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// A framing line of a credentials file: at least three dashes, any text, at least three dashes
// ("-----BEGIN NATS USER JWT-----").
bool FramingLine(std::string_view line) {
  if (line.size() < 6 || !line.starts_with("---") || !line.ends_with("---")) return false;
  return true;
}

// A value between framing lines: the characters of base64url, base32 and JWT dots.
bool FramedValue(std::string_view line) {
  if (line.empty()) return false;
  for (char c : line)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '='))
      return false;
  return true;
}

// The values of a credentials file, in order: each is a line between an opening and a closing
// framing line (lines end in LF or CR LF; blanks around a line do not count). The first is the
// user JWT, the second the user seed.
std::vector<std::string_view> FramedValues(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  std::vector<std::string_view> values;
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (FramingLine(lines[i]) && FramedValue(lines[i + 1]) && FramingLine(lines[i + 2])) {
      values.push_back(lines[i + 1]);
      i += 2;
    }
  }
  return values;
}

// Signs the server's nonce for an NKey or JWT login, with the user seed read at start-up.
//
// The client library drops a signature whose first byte is zero from its CONNECT (it treats the
// raw signature as a C string), and the server then refuses the login: one nonce in 256. Such a
// signature is not handed over; the attempt fails before anything is sent, and ConnectSigned()
// connects again, which brings a new nonce.
class Signer {
 public:
  Signer(EVP_PKEY* key, std::string jwt) : key_(key, &EVP_PKEY_free), jwt_(std::move(jwt)) {}

  static natsStatus Sign(char** custom_error, unsigned char** signature, int* length,
                         const char* nonce, void* closure) {
    const auto* self = static_cast<const Signer*>(closure);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    auto* out = static_cast<unsigned char*>(std::malloc(kSignatureSize));
    size_t size = kSignatureSize;
    if (out == nullptr || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, self->key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out, &size, reinterpret_cast<const unsigned char*>(nonce),
                       std::strlen(nonce)) != 1 ||
        size != kSignatureSize) {
      std::free(out);
      *custom_error = strdup("the server's nonce could not be signed");
      return NATS_ERR;
    }
    if (out[0] == 0) {
      std::free(out);
      dropped_signature = true;
      *custom_error = strdup("signature with a leading zero byte, which the client drops");
      return NATS_ERR;
    }
    *signature = out;
    *length = static_cast<int>(size);
    return NATS_OK;
  }

  static natsStatus Jwt(char** jwt, char** custom_error, void* closure) {
    const auto* self = static_cast<const Signer*>(closure);
    *jwt = strdup(self->jwt_.c_str());
    if (*jwt != nullptr) return NATS_OK;
    *custom_error = strdup("out of memory");
    return NATS_ERR;
  }

  // Set by Sign() on the thread that connects when it held a signature back.
  static thread_local bool dropped_signature;

 private:
  static constexpr size_t kSignatureSize = 64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string jwt_;
};

thread_local bool Signer::dropped_signature = false;

// The signing key of a well-formed user seed; nullptr otherwise.
EVP_PKEY* UserKey(std::string_view seed) {
  std::string raw;
  EVP_PKEY* key = nullptr;
  if (Base32Decode(seed, &raw) && raw.size() == 36) {
    const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
    const uint16_t crc = static_cast<uint16_t>(b[34] | (b[35] << 8));
    const uint8_t kind = static_cast<uint8_t>(((b[0] & 7) << 5) | ((b[1] & 0xf8) >> 3));
    if ((b[0] & 0xf8) == kPrefixSeed && kind == kPrefixUser && Crc16(b, 34) == crc)
      key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, b + 2, 32);
  }
  base::Wipe(&raw);
  return key;
}

// The NKey text of the public key of `key`.
std::string UserPublicKey(EVP_PKEY* key) {
  std::array<uint8_t, 35> out{};
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key, out.data() + 1, &len) != 1 || len != 32) return "";
  out[0] = kPrefixUser;
  const uint16_t sum = Crc16(out.data(), 33);
  out[33] = static_cast<uint8_t>(sum & 0xff);
  out[34] = static_cast<uint8_t>(sum >> 8);
  return Base32Encode(out.data(), out.size());
}

bool WellFormedJwt(std::string_view jwt) {
  size_t first = jwt.find('.');
  size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  return jwt.starts_with("eyJ") && second != std::string_view::npos &&
         jwt.find('.', second + 1) == std::string_view::npos &&
         Base64UrlText(jwt.substr(0, first)) &&
         Base64UrlText(jwt.substr(first + 1, second - first - 1)) &&
         Base64UrlText(jwt.substr(second + 1));
}

// Signers live as long as the process: the client may sign again at any reconnect, on its own
// thread, until the very end. They stay reachable from here (never destroyed, like the
// connection they serve).
Signer* Keep(EVP_PKEY* key, std::string jwt) {
  static std::mutex mu;
  static auto& kept = *new std::vector<std::unique_ptr<Signer>>;
  std::lock_guard<std::mutex> lock(mu);
  kept.push_back(std::make_unique<Signer>(key, std::move(jwt)));
  return kept.back().get();
}

// A credentials file holds the user JWT and the user seed, each between framing lines.
Signer* ReadCredentials(const std::string& path, std::string* err) {
  std::string content;
  if (!base::ReadSecretFile(kCredentialsKey, path, &content, err)) return nullptr;
  std::vector<std::string_view> values = FramedValues(content);
  Signer* signer = nullptr;
  if (values.empty() || !WellFormedJwt(values[0])) {
    *err =
        std::string(kCredentialsKey) + ": " + base::Printable(path) + ": no well-formed user JWT";
  } else if (EVP_PKEY* key = values.size() < 2 ? nullptr : UserKey(values[1]); key == nullptr) {
    *err = std::string(kCredentialsKey) + ": " + base::Printable(path) +
           ": no well-formed user NKey seed";
  } else {
    signer = Keep(key, std::string(values[0]));
  }
  base::Wipe(&content);
  return signer;
}

// The seed in file `path`: the first word that begins with "SU", alone on its line or between
// framing lines.
Signer* ReadSeed(const std::string& path, std::string* pub, std::string* err) {
  std::string content;
  if (!base::ReadSecretFile(kSeedKey, path, &content, err)) return nullptr;
  EVP_PKEY* key = UserKey(FindWord(content, "SU"));
  base::Wipe(&content);
  if (key != nullptr) *pub = UserPublicKey(key);
  if (key == nullptr || pub->empty()) {
    EVP_PKEY_free(key);
    *err = std::string(kSeedKey) + ": " + base::Printable(path) + ": no well-formed user NKey seed";
    return nullptr;
  }
  return Keep(key, "");
}

}  // namespace

NatsSecurity ReadNatsSecurity() {
  const config::Tree& cfg = config::Config;
  NatsSecurity out;
  out.ca = cfg.GetString(kCaKey);
  out.cert = cfg.GetString(kCertKey);
  out.key = cfg.GetString(kKeyKey);
  out.credentials = cfg.GetString(kCredentialsKey);
  out.nkey_seed = cfg.GetString(kSeedKey);
  out.misplaced_tls = cfg.GetString("nats.tls");
  return out;
}

bool ApplyNatsSecurity(natsOptions* opts, const NatsSecurity& sec, std::string* err) {
  if (!sec.misplaced_tls.empty()) {
    *err = "nats.tls: expected a mapping (ca, cert, key), found a value";
    return false;
  }
  struct File {
    const char* key;
    const std::string& path;
  } files[] = {{kCaKey, sec.ca},
               {kCertKey, sec.cert},
               {kKeyKey, sec.key},
               {kCredentialsKey, sec.credentials},
               {kSeedKey, sec.nkey_seed}};
  for (const File& f : files)
    if (!f.path.empty() &&
        !(f.key == kCaKey || f.key == kCertKey ? base::CheckReadableFile(f.key, f.path, err)
                                               : base::CheckSecretFile(f.key, f.path, err)))
      return false;
  if (sec.cert.empty() != sec.key.empty()) {
    *err = sec.cert.empty() ? "nats.tls.key is set without nats.tls.cert"
                            : "nats.tls.cert is set without nats.tls.key";
    return false;
  }
  if (!sec.credentials.empty() && !sec.nkey_seed.empty()) {
    *err = "nats.credentials and nats.nkeySeed are both set: give only one";
    return false;
  }

  natsStatus s = NATS_OK;
  if (sec.Tls()) {
    s = natsOptions_SetSecure(opts, true);
    if (s != NATS_OK) {
      *err = "nats: " + LastErrorText(s);
      return false;
    }
  }
  if (!sec.ca.empty() &&
      (s = natsOptions_LoadCATrustedCertificates(opts, sec.ca.c_str())) != NATS_OK) {
    *err = std::string(kCaKey) + ": " + base::Printable(sec.ca) + ": " + LastErrorText(s);
    return false;
  }
  if (!sec.cert.empty() &&
      (s = natsOptions_LoadCertificatesChain(opts, sec.cert.c_str(), sec.key.c_str())) != NATS_OK) {
    *err = std::string(kCertKey) + ": " + base::Printable(sec.cert) + ", " + kKeyKey + ": " +
           base::Printable(sec.key) + ": " + LastErrorText(s);
    return false;
  }
  // The job signs the server's nonce itself (see Signer); the library is given the public key or
  // the JWT and the signing callback.
  if (!sec.credentials.empty()) {
    Signer* signer = ReadCredentials(sec.credentials, err);
    if (signer == nullptr) return false;
    s = natsOptions_SetUserCredentialsCallbacks(opts, &Signer::Jwt, signer, &Signer::Sign, signer);
    if (s != NATS_OK) {
      *err = std::string(kCredentialsKey) + ": " + base::Printable(sec.credentials) + ": " +
             LastErrorText(s);
      return false;
    }
  }
  if (!sec.nkey_seed.empty()) {
    std::string pub;
    Signer* signer = ReadSeed(sec.nkey_seed, &pub, err);
    if (signer == nullptr) return false;
    s = natsOptions_SetNKey(opts, pub.c_str(), &Signer::Sign, signer);
    if (s != NATS_OK) {
      *err =
          std::string(kSeedKey) + ": " + base::Printable(sec.nkey_seed) + ": " + LastErrorText(s);
      return false;
    }
  }
  return true;
}

std::string NatsSecuredFailureText(int status, const NatsSecurity& sec) {
  std::string reason = LastErrorText(static_cast<natsStatus>(status));
  // A server that verifies clients ends the connection after the TLS handshake when it gets no
  // certificate, or one it does not trust; the client only sees the missing PONG.
  if (sec.Tls() && reason == "Expected 'PONG', got ''")
    reason = sec.cert.empty() ? "the server closed the connection after the TLS handshake, as a "
                                "server does that requires a client certificate: nats.tls.cert "
                                "and nats.tls.key are not set"
                              : "the server closed the connection after the TLS handshake: it did "
                                "not accept the client certificate";
  std::string text = "nats: " + reason;
  std::string used;
  auto add = [&](const char* key, const std::string& path) {
    if (path.empty()) return;
    if (!used.empty()) used += ", ";
    used += std::string(key) + " " + base::Printable(path);
  };
  add(kCaKey, sec.ca);
  add(kCertKey, sec.cert);
  add(kCredentialsKey, sec.credentials);
  add(kSeedKey, sec.nkey_seed);
  if (!used.empty()) text += " (" + used + ")";
  return text;
}

std::string PlainCredentialsWarning(std::string_view address, const NatsSecurity& sec) {
  NatsAddress parsed;
  if (!ParseNatsAddress(address, &parsed) || (!parsed.has_user && parsed.token.empty()) ||
      parsed.tls || sec.Tls())
    return "";
  return "warning: nats.url holds a user name and password (or a token), which go to the server "
         "in clear without TLS: use tls:// or nats.tls, or an NKey seed or credentials file";
}

int ConnectSigned(natsConnection** nc, natsOptions* opts) {
  natsStatus s = NATS_OK;
  // A held-back signature comes once in 256 nonces; each attempt brings a new one.
  for (int attempt = 0; attempt < kSignedAttempts; ++attempt) {
    Signer::dropped_signature = false;
    s = natsConnection_Connect(nc, opts);
    if (s == NATS_OK || !Signer::dropped_signature) break;
  }
  Signer::dropped_signature = false;
  return s;
}

}  // namespace util
