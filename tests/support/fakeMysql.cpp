/*
 * Plays the server's side of a MySQL session by hand, framing each payload with a length and a
 * sequence number. A connection handed over by the loopback server goes through Converse():
 * greeting, login packet, then either the error at once or an OK followed by the error for each
 * command that expects an answer. The login is read but not checked, so any user and password get
 * the same treatment. The handler closes the socket when the conversation ends, whichever side
 * ended it.
 */
#include "support/fakeMysql.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The header is three length bytes, low first, and the sequence number; the seven bytes of Ok()
// are framed as 07 00 00 and seq. A payload must stay below 16 MiB, since the length has 24 bits
// and nothing is split here.
bool SendPacket(int fd, unsigned char seq, const std::string& payload) {
  std::string frame;
  Put16(&frame, static_cast<uint32_t>(payload.size() & 0xffff));
  frame.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  frame.push_back(static_cast<char>(seq));
  return SendAll(fd, frame + payload);
}

// Reads exactly n bytes; false at the end of the stream, on an error, or when the fake is going
// away.
bool ReadExactly(const LoopbackServer& server, int fd, size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    if (!server.WaitReadable(fd)) return false;
    char buf[4096];
    // Never asks for more than is still missing, so bytes of the next packet stay in the socket
    // for the next call.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool ReadPacket(const LoopbackServer& server, int fd, unsigned char* seq, std::string* payload) {
  std::string head;
  if (!ReadExactly(server, fd, 4, &head)) return false;
  // Goes through unsigned char because a plain char may be negative and would smear ones over the
  // higher bytes. A header starting 21 01 00 gives 0x21 + 0x100 = 289 bytes.
  const auto b = [&](int i) { return static_cast<size_t>(static_cast<unsigned char>(head[i])); };
  *seq = static_cast<unsigned char>(head[3]);
  return ReadExactly(server, fd, b(0) | (b(1) << 8) | (b(2) << 16), payload);
}

std::string Greeting() {
  std::string g;
  g.push_back(10);  // protocol version
  g += "5.5.5-10.11.0-fake";
  g.push_back('\0');
  Put32(&g, 7);  // connection id
  g += "abcdefgh";
  g.push_back('\0');
  // The capabilities travel in two halves: 0xAA20D is sent as 0xA20D here and as 0xA after the
  // status flags.
  Put16(&g, kCapabilities & 0xffff);
  g.push_back(45);  // utf8mb4_general_ci
  Put16(&g, 2);     // autocommit
  Put16(&g, kCapabilities >> 16);
  g.push_back(21);  // length of the scramble with its terminating byte
  g.append(10, '\0');
  g += "ijklmnopqrst";
  g.push_back('\0');
  g += "mysql_native_password";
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

void FakeMysql::Converse(int fd) {
  std::string err;
  err.push_back(static_cast<char>(0xff));
  Put16(&err, error_.number);
  // Number 1045 with state 28000 gives ff 15 04, then "#28000", then the message; with no state
  // the message follows the number directly.
  if (!error_.sqlstate.empty()) err += "#" + error_.sqlstate;
  err += error_.message;

  unsigned char seq = 0;
  std::string packet;
  if (!SendPacket(fd, 0, Greeting()) || !ReadPacket(server_, fd, &seq, &packet)) return;
  if (at_ == FailAt::kLogin) {
    // An answer carries the client's sequence number plus one: greeting 0, login 1, this packet 2.
    // A new command starts again at 0, so its error carries 1.
    SendPacket(fd, static_cast<unsigned char>(seq + 1), err);
    return;
  }
  if (!SendPacket(fd, static_cast<unsigned char>(seq + 1), Ok())) return;
  while (ReadPacket(server_, fd, &seq, &packet)) {
    if (packet.empty() || packet[0] == static_cast<char>(kComQuit)) return;
    // An error sent here would be taken for the answer to the client's next command.
    if (packet[0] == static_cast<char>(kComStmtClose)) continue;  // no answer is due
    if (!SendPacket(fd, static_cast<unsigned char>(seq + 1), err)) return;
  }
}

}  // namespace testing_support
