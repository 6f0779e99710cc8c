#include "support/fakeMysql.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

// Capability bits of the greeting: the 4.1 protocol with the native password method, and
// nothing that would make a client ask for TLS or compression.
constexpr uint32_t kLongPassword = 1;
constexpr uint32_t kLongFlag = 4;
constexpr uint32_t kConnectWithDb = 8;
constexpr uint32_t kProtocol41 = 0x200;
constexpr uint32_t kTransactions = 0x2000;
constexpr uint32_t kSecureConnection = 0x8000;
constexpr uint32_t kMultiResults = 0x20000;
constexpr uint32_t kPluginAuth = 0x80000;
constexpr uint32_t kCapabilities = kLongPassword | kLongFlag | kConnectWithDb | kProtocol41 |
                                   kTransactions | kSecureConnection | kMultiResults | kPluginAuth;

constexpr uint32_t kSsl = 0x800;
constexpr uint32_t kLenencClientData = 0x200000;

constexpr unsigned char kComQuit = 0x01;
constexpr unsigned char kComStmtClose = 0x19;

// Low byte first, as the protocol sends its integers: 0x0415 goes out as 15 04.
void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// The connection, in plain TCP or, once the client has asked for it, over TLS.
struct Io {
  const LoopbackServer& server;
  int fd;
  SSL* ssl = nullptr;

  bool Send(const std::string& data) {
    if (!ssl) return SendAll(fd, data);
    return SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Reads exactly n bytes; false at the end of the stream, on an error, or when the fake is
  // going away.
  bool Read(size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      if ((!ssl || SSL_pending(ssl) == 0) && !server.WaitReadable(fd)) return false;
      char buf[4096];
      const size_t want = std::min(sizeof buf, n - out->size());
      ssize_t got = ssl ? SSL_read(ssl, buf, static_cast<int>(want)) : read(fd, buf, want);
      if (!ssl && got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }
};

bool SendPacket(Io& io, unsigned char seq, const std::string& payload) {
  std::string frame;
  Put16(&frame, static_cast<uint32_t>(payload.size() & 0xffff));
  frame.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  frame.push_back(static_cast<char>(seq));
  return io.Send(frame + payload);
}

bool ReadPacket(Io& io, unsigned char* seq, std::string* payload) {
  std::string head;
  if (!io.Read(4, &head)) return false;
  const auto b = [&](int i) { return static_cast<size_t>(static_cast<unsigned char>(head[i])); };
  *seq = static_cast<unsigned char>(head[3]);
  return io.Read(b(0) | (b(1) << 8) | (b(2) << 16), payload);
}

std::string Sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// What a caching_sha2_password client answers to `nonce`: SHA256(password) XOR
// SHA256(SHA256(SHA256(password)) nonce).
std::string Sha2Scramble(const std::string& password, const std::string& nonce) {
  std::string a = Sha256(password);
  std::string b = Sha256(Sha256(a) + nonce);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

uint32_t ParseLoginCapabilities(const std::string& p) {
  if (p.size() < 4) return 0;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// The client's login packet: the method it named and its first answer.
struct Login {
  uint32_t capabilities = 0;
  std::string method, answer;
};

bool ParseLogin(const std::string& p, Login* login) {
  if (p.size() < 32) return false;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  login->capabilities = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  size_t pos = p.find('\0', 32);  // after the user name
  if (pos == std::string::npos || ++pos >= p.size()) return false;
  size_t n = b(pos++);  // a length below 251 is one byte in either encoding
  if (n >= 251 || pos + n > p.size()) return false;
  login->answer = p.substr(pos, n);
  pos += n;
  if (login->capabilities & kConnectWithDb) {
    pos = p.find('\0', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  size_t end = p.find('\0', pos);
  if (end == std::string::npos) return false;
  login->method = p.substr(pos, end - pos);
  return true;
}

constexpr char kSha2Nonce[] = "abcdefghijklmnopqrst";  // 20 bytes

std::string Greeting(bool sha2) {
  const uint32_t caps = kCapabilities | (sha2 ? kSsl | kLenencClientData : 0);
  std::string g;
  g.push_back(10);  // protocol version
  g += sha2 ? "8.0.36-fake" : "5.5.5-10.11.0-fake";
  g.push_back('\0');
  Put32(&g, 7);  // connection id
  g += "abcdefgh";
  g.push_back('\0');
  Put16(&g, caps & 0xffff);
  g.push_back(45);  // utf8mb4_general_ci
  Put16(&g, 2);     // autocommit
  Put16(&g, caps >> 16);
  g.push_back(21);  // length of the scramble with its terminating byte
  g.append(10, '\0');
  g += "ijklmnopqrst";
  g.push_back('\0');
  g += sha2 ? "caching_sha2_password" : "mysql_native_password";
  g.push_back('\0');
  return g;
}

std::string Ok() {
  std::string ok;
  ok.push_back(0);
  ok.push_back(0);  // affected rows
  ok.push_back(0);  // last insert id
  Put16(&ok, 2);    // autocommit
  Put16(&ok, 0);    // warnings
  return ok;
}

FakeMysql::Error Checked(FakeMysql::Error error) {
  if (!error.sqlstate.empty() && error.sqlstate.size() != 5)
    throw std::invalid_argument("an SQL state has five characters");
  return error;
}

}  // namespace

// error_ is checked before server_ is constructed, so a bad state throws before any connection can
// be accepted.
FakeMysql::FakeMysql(FailAt at, Error error)
    : at_(at), error_(Checked(std::move(error))), server_([this](int fd) {
        Converse(fd);
        close(fd);
      }) {}

FakeMysql::FakeMysql(FailAt at, Error error, Sha2Login sha2)
    : at_(at), error_(Checked(std::move(error))), sha2_(std::move(sha2)), server_([this](int fd) {
        Converse(fd);
        close(fd);
      }) {}

void FakeMysql::Converse(int fd) {
  std::string err;
  err.push_back(static_cast<char>(0xff));
  Put16(&err, error_.number);
  if (!error_.sqlstate.empty()) err += "#" + error_.sqlstate;
  err += error_.message;

  Io io{server_, fd};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  unsigned char seq = 0;
  std::string packet;
  if (!SendPacket(io, 0, Greeting(sha2_.has_value())) || !ReadPacket(io, &seq, &packet)) return;
  if (sha2_) {
    // A packet of 32 bytes with the SSL bit is the client's request for TLS; the login follows
    // over TLS.
    Login login;
    if (packet.size() == 32 && ParseLoginCapabilities(packet) & kSsl) {
      ctx.reset(SSL_CTX_new(TLS_server_method()));
      if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), sha2_->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx.get(), sha2_->key.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
      ssl.reset(SSL_new(ctx.get()));
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
      io.ssl = ssl.get();
      if (!ReadPacket(io, &seq, &packet)) return;
    }
    if (!ParseLogin(packet, &login)) return;
    std::string answer = login.answer;
    std::string nonce = "abcdefghijklmnopqrst";  // the greeting's scramble
    if (login.method != "caching_sha2_password") {
      // The client began with another method: the server names the account's.
      nonce = kSha2Nonce;
      if (!SendPacket(io, ++seq,
                      std::string("\xfe"
                                  "caching_sha2_password") +
                          '\0' + nonce + '\0') ||
          !ReadPacket(io, &seq, &answer))
        return;
    }
    bool ok = answer == Sha2Scramble(sha2_->password, nonce);
    if (ok && sha2_->full) {
      // Not in the cache: the password itself, which the client sends only over TLS.
      if (!SendPacket(io, ++seq, "\x01\x04") || !ReadPacket(io, &seq, &answer)) return;
      ok = answer == sha2_->password + '\0';
    } else if (ok && !SendPacket(io, ++seq, "\x01\x03")) {
      return;
    }
    if (!ok) {
      std::string denied = "\xff";
      Put16(&denied, 1045);
      denied += "#28000Access denied";
      SendPacket(io, ++seq, denied);
      return;
    }
  }
  if (at_ == FailAt::kLogin) {
    SendPacket(io, static_cast<unsigned char>(seq + 1), err);
    return;
  }
  if (!SendPacket(io, static_cast<unsigned char>(seq + 1), Ok())) return;
  bool first = true;
  while (ReadPacket(io, &seq, &packet)) {
    if (packet.empty() || packet[0] == static_cast<char>(kComQuit)) return;
    if (packet[0] == static_cast<char>(kComStmtClose)) continue;  // no answer is due
    if (first) {
      // Whatever the client sends before its first answer is written at once behind its first
      // command: 200 ms without more bytes means it waits for the answer.
      first = false;
      int commands = 1;
      pollfd p{fd, POLLIN, 0};
      if (!io.ssl && poll(&p, 1, 200) == 1) ++commands;
      commands_before_first_answer_.store(commands);
    }
    if (!SendPacket(io, static_cast<unsigned char>(seq + 1), err)) return;
  }
}

}  // namespace testing_support
