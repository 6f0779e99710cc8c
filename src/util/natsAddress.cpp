/*
 * Turns a comma-separated address text into a normalized server list plus the credentials and TLS
 * details that go with it. ParseNatsAddress() cuts and trims the pieces and completes missing
 * schemes; ParsePiece() then splits each into scheme, user information, host and port and fills in
 * defaults. What concerns the whole connection is merged across pieces, and user information is
 * decoded only after it has been split. One malformed piece refuses the whole address.
 */
#include "util/natsAddress.h"

#include <charconv>

#include "base/ascii.h"

namespace util {
namespace {

constexpr std::string_view kDefaultPort = "4222";
// An address without a host means this machine; the resolver gives both loopback families.
constexpr std::string_view kDefaultHost = "localhost";

// The result is a view into s; a text of blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of URL user information, so that a password may hold ":" or "@".
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // An escape needs two characters after the "%": "a%4" fails here, while "%41" passes and gives
    // 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Admitting "%" lets an IPv6 literal carry a zone, as in "fe80::1%eth0". Host text is not
// percent-decoded.
bool ValidHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '%';
}

// userinfo points into the text given to ParsePiece(), so that text must outlive the Piece; the
// other parts are copies.
struct Piece {
  std::string scheme;
  bool has_userinfo = false;
  std::string_view userinfo;
  std::string host;  // as written in a URL: IPv6 literals keep their brackets
  std::string bare_host;
  std::string port;
};

bool ParsePiece(std::string_view piece, Piece* p) {
  size_t sep = piece.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = piece.substr(0, sep);
  if (base::EqualsIgnoringAsciiCase(scheme, "nats")) {
    p->scheme = "nats";
  } else if (base::EqualsIgnoringAsciiCase(scheme, "tls")) {
    p->scheme = "tls";
  } else {
    return false;
  }
  std::string_view rest = piece.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#"; only an empty path may follow.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") return false;

  // The last "@" ends the user information, so an unescaped one in a password stays with it:
  // "u:a@b@h" gives "u:a@b" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    p->has_userinfo = true;
    p->userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return false;
    for (char c : inner)
      if (!(ValidHostChar(c) || c == ':')) return false;
    p->bare_host = std::string(inner);
  } else {
    // Splitting at the first colon leaves a further one in the port: "a:1:2" gives port "1:2",
    // which the number check below refuses.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // "host:" and a second colon (an unbracketed IPv6 literal, a doubled scheme) name no
      // server.
      if (port.empty()) return false;
    }
    for (char c : host)
      if (!ValidHostChar(c)) return false;
    p->bare_host = std::string(host);
  }
  // Reached with an empty host only without brackets, since empty brackets were refused above:
  // ":4223" becomes localhost with port 4223.
  if (host.empty()) {
    p->host = std::string(kDefaultHost);
    p->bare_host = p->host;
  } else {
    p->host = std::string(host);
  }

  if (port.empty()) {
    p->port = std::string(kDefaultPort);
  } else {
    unsigned value = 0;
    // from_chars stops at the first non-digit, so the end pointer must be checked too. Writing the
    // number back drops leading zeros: "04222" becomes "4222".
    auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || value == 0 ||
        value > 65535)
      return false;
    p->port = std::to_string(value);
  }
  return true;
}

}  // namespace

bool ParseNatsAddress(std::string_view address, NatsAddress* out) {
  *out = NatsAddress();
  bool first = true;
  size_t start = 0;
  // A start of size + 1 marks the end. A start equal to size is still a piece, the empty one after
  // a trailing comma, and is dropped below.
  while (start <= address.size()) {
    size_t comma = address.find(',', start);
    std::string_view raw = address.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? address.size() + 1 : comma + 1;

    std::string_view trimmed = Trim(raw);
    if (trimmed.empty()) continue;
    std::string piece(trimmed);
    // Only the first piece carries the scheme that the program wrote in front.
    if (!first && piece.find("://") == std::string::npos) piece = "nats://" + piece;

    Piece p;
    if (!ParsePiece(piece, &p)) return false;
    if (!first && p.scheme == "tls") out->tls = true;
    if (first) out->tls_host = p.bare_host;
    // Once a user or a non-empty token is stored, user information in later pieces is ignored,
    // without even checking its escapes.
    if (p.has_userinfo && !p.userinfo.empty() && !out->has_user && out->token.empty()) {
      // The split comes before decoding, so an escaped colon does not separate: "a%3Ab:c" gives
      // user "a:b" and password "c".
      size_t colon = p.userinfo.find(':');
      if (colon == std::string_view::npos) {
        if (!Unescape(p.userinfo, &out->token)) return false;
      } else {
        if (!Unescape(p.userinfo.substr(0, colon), &out->user) ||
            !Unescape(p.userinfo.substr(colon + 1), &out->password))
          return false;
        out->has_user = true;
      }
    }
    // Written with the scheme nats even for a tls piece: out->tls holds that request for the whole
    // list.
    out->servers.push_back("nats://" + p.host + ":" + p.port);
    first = false;
  }
  return !out->servers.empty();
}

}  // namespace util
