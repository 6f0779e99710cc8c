#include "util/natsSecurity.h"

#include <nats/nats.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/secretFile.h"
#include "config/config.h"

namespace util {
namespace {

constexpr const char* kCaKey = "nats.tls.ca";
constexpr const char* kCertKey = "nats.tls.cert";
constexpr const char* kKeyKey = "nats.tls.key";
constexpr const char* kCredentialsKey = "nats.credentials";
constexpr const char* kSeedKey = "nats.nkeySeed";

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

// The public key of a user seed, which the client library wants beside the seed file (it
// signs with the seed itself). Empty when `seed` is not a well-formed user seed.
std::string UserPublicKey(std::string_view seed) {
  std::string raw;
  std::string pub;
  if (Base32Decode(seed, &raw) && raw.size() == 36) {
    const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
    const uint16_t crc = static_cast<uint16_t>(b[34] | (b[35] << 8));
    const uint8_t kind = static_cast<uint8_t>(((b[0] & 7) << 5) | ((b[1] & 0xf8) >> 3));
    if ((b[0] & 0xf8) == kPrefixSeed && kind == kPrefixUser && Crc16(b, 34) == crc) {
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, b + 2, 32), &EVP_PKEY_free);
      std::array<uint8_t, 35> out{};
      size_t len = 32;
      if (key && EVP_PKEY_get_raw_public_key(key.get(), out.data() + 1, &len) == 1 && len == 32) {
        out[0] = kPrefixUser;
        const uint16_t sum = Crc16(out.data(), 33);
        out[33] = static_cast<uint8_t>(sum & 0xff);
        out[34] = static_cast<uint8_t>(sum >> 8);
        pub = Base32Encode(out.data(), out.size());
      }
    }
  }
  base::Wipe(&raw);
  return pub;
}

bool Base64UrlText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// A credentials file holds the user JWT (three base64url parts, the first a header naming the
// "JWT" type) and the user seed, each between framing lines.
bool CheckCredentials(const std::string& path, std::string* err) {
  std::string content;
  if (!base::ReadSecretFile(kCredentialsKey, path, &content, err)) return false;
  std::string_view jwt = FindWord(content, "eyJ");
  bool ok = true;
  size_t first = jwt.find('.');
  size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  if (second == std::string_view::npos || jwt.find('.', second + 1) != std::string_view::npos ||
      !Base64UrlText(jwt.substr(0, first)) ||
      !Base64UrlText(jwt.substr(first + 1, second - first - 1)) ||
      !Base64UrlText(jwt.substr(second + 1))) {
    *err = std::string(kCredentialsKey) + ": " + path + ": no well-formed user JWT";
    ok = false;
  } else if (UserPublicKey(FindWord(content, "SU")).empty()) {
    *err = std::string(kCredentialsKey) + ": " + path + ": no well-formed user NKey seed";
    ok = false;
  }
  base::Wipe(&content);
  return ok;
}

// The public key of the seed in file `path`.
bool SeedPublicKey(const std::string& path, std::string* pub, std::string* err) {
  std::string content;
  if (!base::ReadSecretFile(kSeedKey, path, &content, err)) return false;
  *pub = UserPublicKey(FindWord(content, "SU"));
  base::Wipe(&content);
  if (pub->empty()) {
    *err = std::string(kSeedKey) + ": " + path + ": no well-formed user NKey seed";
    return false;
  }
  return true;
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
    if (!f.path.empty() && !base::CheckReadableFile(f.key, f.path, err)) return false;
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
    *err = std::string(kCaKey) + ": " + sec.ca + ": " + LastErrorText(s);
    return false;
  }
  if (!sec.cert.empty() &&
      (s = natsOptions_LoadCertificatesChain(opts, sec.cert.c_str(), sec.key.c_str())) != NATS_OK) {
    *err = std::string(kCertKey) + ": " + sec.cert + ", " + kKeyKey + ": " + sec.key + ": " +
           LastErrorText(s);
    return false;
  }
  if (!sec.credentials.empty()) {
    if (!CheckCredentials(sec.credentials, err)) return false;
    s = natsOptions_SetUserCredentialsFromFiles(opts, sec.credentials.c_str(), nullptr);
    if (s != NATS_OK) {
      *err = std::string(kCredentialsKey) + ": " + sec.credentials + ": " + LastErrorText(s);
      return false;
    }
  }
  if (!sec.nkey_seed.empty()) {
    std::string pub;
    if (!SeedPublicKey(sec.nkey_seed, &pub, err)) return false;
    s = natsOptions_SetNKeyFromSeed(opts, pub.c_str(), sec.nkey_seed.c_str());
    if (s != NATS_OK) {
      *err = std::string(kSeedKey) + ": " + sec.nkey_seed + ": " + LastErrorText(s);
      return false;
    }
  }
  return true;
}

std::string NatsSecuredFailureText(int status, const NatsSecurity& sec) {
  std::string text = "nats: " + LastErrorText(static_cast<natsStatus>(status));
  std::string used;
  auto add = [&](const char* key, const std::string& path) {
    if (path.empty()) return;
    if (!used.empty()) used += ", ";
    used += std::string(key) + " " + path;
  };
  add(kCaKey, sec.ca);
  add(kCertKey, sec.cert);
  add(kCredentialsKey, sec.credentials);
  add(kSeedKey, sec.nkey_seed);
  if (!used.empty()) text += " (" + used + ")";
  return text;
}

}  // namespace util
