// Warning dispatch: the wire form of a warning, the address builder, and requests against real
// nats-servers (each test starts its own) answered by the em-responder tool.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fakeNatsServer.h"
#include "support/faults.h"
#include "support/lines.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"
#include "util/natsAddress.h"
#include "util/natsConnection.h"
#include "util/natsGreeting.h"
#include "util/natsHandles.h"
#include "util/natsUtil.h"

namespace {

using testing_support::Background;
using testing_support::CapturedOutput;
using testing_support::Eventually;
using testing_support::FakeNatsPlan;
using testing_support::FakeNatsServer;
using testing_support::HeldNatsConnection;
using testing_support::LimitedNatsServer;
using testing_support::NatsServer;
using testing_support::Responder;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using util::NatsConnection;
using util::T_Warning;

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

T_Warning Example() {
  T_Warning r;
  r.T_tp = 1012;
  r.T_sn = "A01";
  r.T_id = 3;
  r.T_Remark = "gap";
  r.T_Ut.tv_sec = 1682928000;  // 2023-05-01 08:00:00 UTC
  r.T_State = 3;
  return r;
}

// The example's bytes with the timestamp's entry and the probe id's value replaced.
std::string ExampleHex(const std::string& id_hex, const std::string& ut_hex) {
  return "89 a4 54 5f 74 70 cd 03 f4 a4 54 5f 73 6e a3 41 30 31 a8 54 5f 44 5f 6e 61 6d 65 a0 "
         "a4 54 5f 69 64 " +
         id_hex +
         " a9 54 5f 44 53 5f 6e 61 6d 65 a0 a8 54 5f 52 65 6d 61 72 6b a3 67 61 70 a4 54 5f 55 "
         "74 " +
         ut_hex + " a9 54 5f 54 6f 41 64 6d 69 6e c0 a7 54 5f 53 74 61 74 65 03";
}

TEST(EncodeWarningTest, WorkedExample) {
  std::string bytes = util::EncodeWarning(Example());
  EXPECT_EQ(bytes.size(), 89u);
  EXPECT_EQ(Hex(bytes), ExampleHex("03", "d6 ff 64 4f 71 80"));

  T_Warning half = Example();
  half.T_Ut.tv_nsec = 500000000;
  EXPECT_EQ(Hex(util::EncodeWarning(half)), ExampleHex("03", "d7 ff 77 35 94 00 64 4f 71 80"));
}

TEST(EncodeWarningTest, IntegersTakeTheirShortestForm) {
  struct Case {
    int64_t id;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {INT64_MAX, "cf 7f ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    T_Warning r = Example();
    r.T_id = c.id;
    EXPECT_EQ(Hex(util::EncodeWarning(r)), ExampleHex(c.hex, "d6 ff 64 4f 71 80")) << c.id;
  }
}

TEST(EncodeWarningTest, TimestampForms) {
  struct Case {
    int64_t sec;
    long nsec;
    const char* hex;
  } cases[] = {
      {0, 0, "d6 ff 00 00 00 00"},
      {4294967295, 0, "d6 ff ff ff ff ff"},
      // Past 32 bits, or with nanoseconds: the 8-byte form up to 2^34 - 1 seconds.
      {4294967296, 0, "d7 ff 00 00 00 01 00 00 00 00"},
      {17179869183, 999999999, "d7 ff ee 6b 27 ff ff ff ff ff"},
      {0, 1, "d7 ff 00 00 00 04 00 00 00 00"},
      // Before 1970 and from 2^34 seconds on: the 12-byte form.
      {-1, 0, "c7 0c ff 00 00 00 00 ff ff ff ff ff ff ff ff"},
      {-1, 500000000, "c7 0c ff 1d cd 65 00 ff ff ff ff ff ff ff ff"},
      {17179869184, 0, "c7 0c ff 00 00 00 00 00 00 00 04 00 00 00 00"},
      // A hand-made time with whole seconds in its nanoseconds is folded, not mis-encoded.
      {1682927999, 1000000000, "d6 ff 64 4f 71 80"},
      {1682928001, -1000000000, "d6 ff 64 4f 71 80"},
  };
  for (const Case& c : cases) {
    T_Warning r = Example();
    r.T_Ut.tv_sec = c.sec;
    r.T_Ut.tv_nsec = c.nsec;
    EXPECT_EQ(Hex(util::EncodeWarning(r)), ExampleHex("03", c.hex)) << c.sec << " " << c.nsec;
  }
}

TEST(EncodeWarningTest, TextFormsCountBytes) {
  struct Case {
    size_t size;
    std::string header;
  } cases[] = {
      {0, "\xa0"},
      {31, "\xbf"},
      {32, std::string("\xd9\x20", 2)},
      {255, std::string("\xd9\xff", 2)},
      {256, std::string("\xda\x01\x00", 3)},
      {65535, std::string("\xda\xff\xff", 3)},
      {65536, std::string("\xdb\x00\x01\x00\x00", 5)},
  };
  for (const Case& c : cases) {
    T_Warning r = Example();
    r.T_Remark = std::string(c.size, 'x');
    std::string bytes = util::EncodeWarning(r);
    std::string expected = "\xa8T_Remark" + c.header + r.T_Remark + "\xa4T_Ut";
    EXPECT_NE(bytes.find(expected), std::string::npos) << c.size;
  }
  // Chinese text: three bytes a character, so ten characters are a 30-byte fixstr.
  T_Warning r = Example();
  r.T_Remark = "设备保存时间未设置！";
  EXPECT_NE(util::EncodeWarning(r).find("\xa8T_Remark\xbe" + r.T_Remark), std::string::npos);
}

// An independent decoder reads the forms back: the field order and every value.
TEST(EncodeWarningTest, IndependentDecoderAgrees) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      testing_support::Run({"/usr/bin/python3", "-c", "import msgpack"}, "/").status != 0)
    GTEST_SKIP() << "/usr/bin/python3 with python3-msgpack is not installed";
  TempDir dir;
  std::vector<T_Warning> rs(4, Example());
  rs[1].T_id = -1;
  rs[1].T_Ut.tv_nsec = 500000000;
  rs[1].T_Remark = std::string(300, 'y');
  rs[2].T_Ut.tv_sec = -86400;
  rs[2].T_Ut.tv_nsec = 1;
  rs[2].T_Remark = "设备保存时间未设置！";
  rs[3].T_Ut.tv_sec = 17179869184;
  rs[3].T_Remark = std::string(70000, 'z');
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", R"(
import msgpack, sys
for path in sys.argv[1:]:
    d = msgpack.unpackb(open(path, 'rb').read(), raw=False, timestamp=0, strict_map_key=False)
    t = d['T_Ut']
    print(list(d.keys()), d['T_tp'], d['T_sn'], repr(d['T_D_name']), d['T_id'],
          repr(d['T_DS_name']), len(d['T_Remark'].encode()), d['T_Remark'][:10],
          t.seconds, t.nanoseconds, d['T_ToAdmin'], d['T_State'])
)"};
  for (size_t i = 0; i < rs.size(); ++i) {
    // Appended, not "w" + text: g++ 12 warns about the inlined insert (-Wrestrict) here.
    std::string name = "w";
    name += std::to_string(i);
    argv.push_back(dir.Write(name, util::EncodeWarning(rs[i])));
  }
  auto res = testing_support::Run(argv, dir.path(), std::chrono::seconds(60));
  ASSERT_EQ(res.status, 0) << res.err;
  const std::string keys =
      "['T_tp', 'T_sn', 'T_D_name', 'T_id', 'T_DS_name', 'T_Remark', 'T_Ut', 'T_ToAdmin', "
      "'T_State'] 1012 A01 '' ";
  EXPECT_EQ(res.out, keys + "3 '' 3 gap 1682928000 0 None 3\n" + keys +
                         "-1 '' 300 yyyyyyyyyy 1682928000 500000000 None 3\n" + keys +
                         "3 '' 30 设备保存时间未设置！ -86400 1 None 3\n" + keys +
                         "3 '' 70000 zzzzzzzzzz 17179869184 0 None 3\n");
}

TEST(NatsAddressTest, Table) {
  struct Case {
    const char* address;
    bool ok;
    std::vector<std::string> servers;
    std::string user, password, token;
    bool tls;
  } cases[] = {
      {"nats://10.0.0.5:4222", true, {"nats://10.0.0.5:4222"}, "", "", "", false},
      {"nats://10.0.0.5", true, {"nats://10.0.0.5:4222"}, "", "", "", false},
      {"nats://", true, {"nats://localhost:4222"}, "", "", "", false},
      {"nats://:5000", true, {"nats://localhost:5000"}, "", "", "", false},
      {"nats://host.example:4223/", true, {"nats://host.example:4223"}, "", "", "", false},
      {"nats://[::1]:4223", true, {"nats://[::1]:4223"}, "", "", "", false},
      {"nats://[::1]", true, {"nats://[::1]:4222"}, "", "", "", false},
      // Lists: pieces trimmed, empty ones dropped, later pieces get the scheme.
      {"nats://a:1, b:2 ,, \t ,nats://c:3, ",
       true,
       {"nats://a:1", "nats://b:2", "nats://c:3"},
       "",
       "",
       "",
       false},
      {"nats://a:1,", true, {"nats://a:1"}, "", "", "", false},
      {"nats://,b:2", true, {"nats://localhost:4222", "nats://b:2"}, "", "", "", false},
      {"nats://a:1, tls://b:2", true, {"nats://a:1", "nats://b:2"}, "", "", "", true},
      {"nats://a:1, TLS://b", true, {"nats://a:1", "nats://b:4222"}, "", "", "", true},
      // User information.
      {"nats://u:p@h:1", true, {"nats://h:1"}, "u", "p", "", false},
      {"nats://u:@h:1", true, {"nats://h:1"}, "u", "", "", false},
      {"nats://s3cret@h:1", true, {"nats://h:1"}, "", "", "s3cret", false},
      {"nats://u%40x:p%3A%40q@h", true, {"nats://h:4222"}, "u@x", "p:@q", "", false},
      {"nats://h:1, u:p@g:2", true, {"nats://h:1", "nats://g:2"}, "u", "p", "", false},
      // Nothing usable.
      {"nats://nats://h:4222", false, {}, "", "", "", false},
      {"nats://tls://h:4222", false, {}, "", "", "", false},
      {"nats://h:", false, {}, "", "", "", false},
      {"nats://h:0", false, {}, "", "", "", false},
      {"nats://h:65536", false, {}, "", "", "", false},
      {"nats://h:42x", false, {}, "", "", "", false},
      {"nats://h:1/path", false, {}, "", "", "", false},
      {"nats:// h:1", false, {}, "", "", "", false},
      {"nats://::1", false, {}, "", "", "", false},
      {"nats://[::1", false, {}, "", "", "", false},
      {"nats://h:1, http://g:2", false, {}, "", "", "", false},
      {"nats://u%4@h", false, {}, "", "", "", false},
  };
  for (const Case& c : cases) {
    util::NatsAddress a;
    bool ok = util::ParseNatsAddress(c.address, &a);
    EXPECT_EQ(ok, c.ok) << c.address;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(a.servers, c.servers) << c.address;
    EXPECT_EQ(a.user, c.user) << c.address;
    EXPECT_EQ(a.password, c.password) << c.address;
    EXPECT_EQ(a.has_user, !c.user.empty()) << c.address;
    EXPECT_EQ(a.token, c.token) << c.address;
    EXPECT_EQ(a.tls, c.tls) << c.address;
  }
}

// ---- Against real servers.

// Makes `address` the process-wide connection for the test's duration.
struct UseBus {
  std::unique_ptr<NatsConnection> conn;
  explicit UseBus(const std::string& address) : conn(NatsConnection::Connect(address)) {
    util::Nats = conn.get();
  }
  ~UseBus() { util::Nats = nullptr; }
};

std::string Warn(std::string_view msg = "gap") {
  CapturedOutput out(STDOUT_FILENO);
  util::SendWarning("A01", 3, "Room-1", "Probe-1", msg);
  return out.Finish();
}

TEST(AddWarningTest, ReplyPrintedAsItCame) {
  NatsServer server;
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "AddWarning : ok\n"},
      {{"--text", "已收到 ok"}, "AddWarning : 已收到 ok\n"},
      {{"--mode", "empty"}, "AddWarning : \n"},
      {{"--mode", "invalid"}, "AddWarning : \xff\xfe\n"},
  };
  for (const Case& c : cases) {
    Responder responder(server.url(), c.args);
    struct timespec before {};
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(Warn(), c.line + "A01 Room-1 gap\n") << c.line;
    // The service got the record with empty names, whatever the caller passed.
    auto got = responder.Payloads();
    ASSERT_EQ(got.size(), 1u);
    testing_support::DecodedWarning decoded;
    ASSERT_TRUE(testing_support::DecodeWarning(got[0], &decoded));
    T_Warning expected = Example();
    expected.T_Ut = decoded.T_Ut;
    EXPECT_EQ(Hex(got[0]), Hex(util::EncodeWarning(expected)));
    EXPECT_GE(expected.T_Ut.tv_sec, before.tv_sec);
  }
}

TEST(AddWarningTest, NoReplyTimesOut) {
  NatsServer server;
  Responder responder(server.url(), {"--mode", "never"});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  EXPECT_EQ(Warn(), "nats: timeout\nA01 Room-1 gap\n");
  EXPECT_EQ(responder.Payloads().size(), 1u);
}

TEST(AddWarningTest, LateReplyIsDropped) {
  NatsServer server;
  // Answers each request 3.3 s after it came, one request at a time.
  Responder late(server.url(), {"--delay-ms", "3300", "--text", "late"});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  EXPECT_EQ(Warn("first"), "nats: timeout\nA01 Room-1 first\n");
  // The first request's reply arrives while the second waits: it is not the second's answer.
  EXPECT_EQ(Warn("second"), "nats: timeout\nA01 Room-1 second\n");
}

TEST(AddWarningTest, NobodyListening) {
  NatsServer server;
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  EXPECT_EQ(Warn(), "nats: no responders available for request\nA01 Room-1 gap\n");
  CapturedOutput out(STDOUT_FILENO);
  T_Warning r = Example();
  EXPECT_FALSE(util::AddWarning(r));
  EXPECT_EQ(out.Finish(), "nats: no responders available for request\n");
}

TEST(AddWarningTest, FirstOfTwoRepliesWins) {
  NatsServer server;
  Responder one(server.url(), {"--text", "one"});
  Responder two(server.url(), {"--text", "two"});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  for (int i = 0; i < 3; ++i) {
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_TRUE(util::AddWarning(Example()));
    // Give the second reply time to arrive; it must not print anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string text = out.Finish();
    EXPECT_TRUE(text == "AddWarning : one\n" || text == "AddWarning : two\n") << text;
  }
  // The slower responder records the last request after the faster one has answered it.
  EXPECT_TRUE(Eventually([&] { return one.Payloads().size() == 3u && two.Payloads().size() == 3u; },
                         std::chrono::seconds(30)))
      << one.Payloads().size() << " " << two.Payloads().size();
}

// A warning service of the test's own, a plain subscriber of AddWarning: the test takes each
// request and answers it when it likes.
class HandAnsweredService {
 public:
  explicit HandAnsweredService(const NatsServer& server) {
    natsConnection* raw = nullptr;
    if (natsConnection_ConnectTo(&raw, ("nats://" + server.url()).c_str()) != NATS_OK) return;
    connection_.reset(raw);
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, raw, "AddWarning") != NATS_OK) return;
    requests_.reset(sub);
    ok_ = natsConnection_Flush(raw) == NATS_OK;
  }
  // Whether it is connected and subscribed.
  bool ok() const { return ok_; }
  natsConnection* connection() const { return connection_.get(); }
  // The next request, or nullptr when none comes within `ms` milliseconds.
  util::NatsMsgPtr Next(int64_t ms) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, requests_.get(), ms) != NATS_OK) return nullptr;
    return util::NatsMsgPtr(m);
  }

 private:
  util::NatsConnectionPtr connection_;
  util::NatsSubscriptionPtr requests_;
  bool ok_ = false;
};

// Requests sent without waiting are out together, each under a reply subject of its own, and
// each gets its own reply whatever order the replies come in; one never answered times out on
// its own limit, and one dropped unawaited ignores its late reply. The service here is a plain
// subscriber of the test's own, which answers when the test says.
TEST(OutstandingRequestTest, EachGetsItsOwnReplyInAnyOrder) {
  NatsServer server;
  HandAnsweredService service(server);
  ASSERT_TRUE(service.ok());
  natsConnection* raw = service.connection();
  auto next = [&] {
    util::NatsMsgPtr m = service.Next(10000);
    EXPECT_NE(m, nullptr);
    return m;
  };
  auto answer = [&](const util::NatsMsgPtr& m) {
    std::string text = "re " + std::string(natsMsg_GetData(m.get()),
                                           static_cast<size_t>(natsMsg_GetDataLength(m.get())));
    ASSERT_EQ(natsConnection_PublishString(raw, natsMsg_GetReply(m.get()), text.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
  };

  auto conn = NatsConnection::Connect("nats://" + server.url());
  ASSERT_NE(conn, nullptr);
  std::vector<NatsConnection::OutstandingPtr> sent;
  for (const char* payload : {"a", "b", "c", "d"})
    sent.push_back(conn->Send("AddWarning", payload, std::chrono::milliseconds(1500)));
  // All four reach the service before any is answered.
  std::vector<util::NatsMsgPtr> got;
  std::set<std::string> subjects;
  for (int i = 0; i < 4; ++i) {
    got.push_back(next());
    ASSERT_NE(got.back(), nullptr);
    subjects.insert(natsMsg_GetReply(got.back().get()));
  }
  EXPECT_EQ(subjects.size(), 4u);
  for (const std::string& subject : subjects) {
    EXPECT_EQ(subject.rfind("_INBOX.", 0), 0u) << subject;
    EXPECT_EQ(subject.size(), 38u) << subject;
    EXPECT_EQ(subject.substr(0, 30), subjects.begin()->substr(0, 30)) << subject;
  }
  for (int i : {2, 0, 1}) answer(got[i]);
  for (int i = 0; i < 3; ++i) {
    std::chrono::steady_clock::duration latency{};
    NatsConnection::Reply reply = conn->Await(std::move(sent[i]), &latency);
    EXPECT_TRUE(reply.ok) << i << " " << reply.error;
    EXPECT_EQ(reply.data, std::string("re ") + "abc"[i]);
    EXPECT_GT(latency.count(), 0);
  }
  NatsConnection::Reply unanswered = conn->Await(std::move(sent[3]));
  EXPECT_FALSE(unanswered.ok);
  EXPECT_EQ(unanswered.error, "nats: timeout");
  // Answered after its limit: dropped.
  answer(got[3]);

  // Dropped without being awaited: its reply finds no request, and the next one is unaffected.
  conn->Send("AddWarning", "e", std::chrono::milliseconds(1500)).reset();
  util::NatsMsgPtr dropped = next();
  auto f = conn->Send("AddWarning", "f", std::chrono::milliseconds(1500));
  util::NatsMsgPtr last = next();
  answer(dropped);
  answer(last);
  NatsConnection::Reply reply = conn->Await(std::move(f));
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.data, "re f");

  // Answered after its limit and awaited later still (the dispatch waited on a full console
  // meanwhile): the reply has come, but too late to count.
  auto g = conn->Send("AddWarning", "g", std::chrono::milliseconds(300));
  util::NatsMsgPtr slow = next();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  answer(slow);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  NatsConnection::Reply too_late = conn->Await(std::move(g));
  EXPECT_FALSE(too_late.ok);
  EXPECT_EQ(too_late.error, "nats: timeout");
}

// The dispatch's window of requests: a service of the test's own that answers quickly, but only
// in batches (whatever has come within 20 ms of the first request of a batch). With K = 1 every
// batch holds one request; with K = 16 the window grows with the quick replies, so batches of
// several requests come, and the outcomes are printed in the order the warnings were raised.
TEST(WarningDispatchTest, WindowGrowsWithQuickReplies) {
  for (size_t k : {1u, 16u}) {
    SCOPED_TRACE(k);
    NatsServer server;
    HandAnsweredService service(server);
    ASSERT_TRUE(service.ok());
    natsConnection* raw = service.connection();
    const int kWarnings = 40;
    std::vector<size_t> batches;
    std::thread answering([&] {
      int answered = 0;
      while (answered < kWarnings) {
        std::vector<util::NatsMsgPtr> batch;
        util::NatsMsgPtr first = service.Next(10000);
        if (!first) return;
        batch.push_back(std::move(first));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until) {
          if (util::NatsMsgPtr m = service.Next(5)) batch.push_back(std::move(m));
        }
        for (const auto& msg : batch) {
          natsConnection_PublishString(raw, natsMsg_GetReply(msg.get()), "ok");
        }
        natsConnection_Flush(raw);
        answered += static_cast<int>(batch.size());
        batches.push_back(batch.size());
      }
    });
    UseBus bus("nats://" + server.url());
    ASSERT_NE(bus.conn, nullptr);
    std::string out;
    {
      CapturedOutput captured(STDOUT_FILENO);
      {
        util::WarningDispatch dispatch(util::kWarningQueueLimit, k);
        for (int i = 0; i < kWarnings; ++i) {
          std::string text = "w";  // appended: see IndependentDecoderAgrees
          text += std::to_string(i);
          util::SendWarning("A01", i, "Room-1", "", text);
        }
      }
      out = captured.Finish();
    }
    answering.join();
    std::string want;
    for (int i = 0; i < kWarnings; ++i)
      want += "AddWarning : ok\nA01 Room-1 w" + std::to_string(i) + "\n";
    EXPECT_EQ(out, want);
    ASSERT_FALSE(batches.empty());
    const size_t largest = *std::max_element(batches.begin(), batches.end());
    if (k == 1) {
      EXPECT_EQ(largest, 1u);
    } else {
      // The first reply alone lets two requests out at once; quick replies let more out.
      EXPECT_GE(largest, 2u);
      EXPECT_LE(largest, k);
    }
  }
}

// A service that answers one request after another in 4 ms, with up to 1,024 requests allowed
// out: a quiet start (900 warnings one by one, each answered before the next is raised) gives
// no evidence that the service answers side by side, so the burst that follows (1,000 warnings
// at once, 4 s of the service's time) goes out no faster than the service answers, and every
// outcome is the one one request at a time gives: all answered.
TEST(WarningDispatchTest, SequentialServiceAfterAQuietStartGetsTheOutcomesOfOneAtATime) {
  NatsServer server;
  Responder responder(server.url(), {"--delay-ms", "4"});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  constexpr int kQuiet = 900, kBurst = 1000;
  std::string out;
  {
    CapturedOutput captured(STDOUT_FILENO);
    {
      util::WarningDispatch dispatch(util::kWarningQueueLimit, util::kMaxInFlightLimit);
      for (int i = 0; i < kQuiet + kBurst; ++i) {
        std::string text = "w";
        text += std::to_string(i);
        util::SendWarning("A01", i, "Room-1", "", text);
        if (i < kQuiet) std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    }
    out = captured.Finish();
  }
  size_t answered = 0;
  for (const std::string& line : testing_support::Lines(out)) answered += line == "AddWarning : ok";
  EXPECT_EQ(answered, static_cast<size_t>(kQuiet + kBurst));
}

// A failure known when the request is sent is its outcome.
TEST(OutstandingRequestTest, FailureAtTheSendIsTheOutcome) {
  TempDir dir;
  NatsServer server({"-c", dir.Write("nats.conf", "max_payload: 100\n")});
  auto conn = NatsConnection::Connect("nats://" + server.url());
  ASSERT_NE(conn, nullptr);
  NatsConnection::Reply big =
      conn->Await(conn->Send("AddWarning", std::string(101, 'x'), std::chrono::seconds(3)));
  EXPECT_EQ(big.error, "nats: maximum payload exceeded");
  NatsConnection::Reply nobody =
      conn->Await(conn->Send("AddWarning", "x", std::chrono::seconds(3)));
  EXPECT_EQ(nobody.error, "nats: no responders available for request");
}

TEST(AddWarningTest, PayloadAboveServerLimit) {
  TempDir dir;
  NatsServer server({"-c", dir.Write("nats.conf", "max_payload: 100\n")});
  Responder responder(server.url(), {});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  EXPECT_EQ(Warn(), "AddWarning : ok\nA01 Room-1 gap\n");
  EXPECT_EQ(Warn(std::string(20, 'x')),
            "nats: maximum payload exceeded\nA01 Room-1 " + std::string(20, 'x') + "\n");
  EXPECT_EQ(responder.Payloads().size(), 1u);
}

TEST(AddWarningTest, PermissionRefusedIsReportedOnStandardError) {
  TempDir dir;
  NatsServer server({"-c", dir.Write("nats.conf", R"(
authorization {
  users = [ { user: "job", password: "pw", permissions: { publish: { deny: ["AddWarning"] } } } ]
}
)")});
  UseBus bus("nats://job:pw@" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  CapturedOutput err(STDERR_FILENO);
  EXPECT_EQ(Warn(), "nats: timeout\nA01 Room-1 gap\n");
  std::string text = err.Finish();
  const std::string head =
      "nats: Permissions Violation for Publish to \"AddWarning\" on connection [";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with("]\n")) << text;
  std::string cid = text.substr(head.size(), text.size() - head.size() - 2);
  EXPECT_TRUE(!cid.empty() && cid.find_first_not_of("0123456789") == std::string::npos) << text;
}

TEST(AddWarningTest, DeliveredAfterServerRestart) {
  NatsServer server;
  Responder responder(server.url(), {});
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  EXPECT_EQ(Warn(), "AddWarning : ok\nA01 Room-1 gap\n");
  server.Stop();
  server.Restart();
  // Held while the connection comes back: answered, or timed out and delivered all the same.
  std::string second = Warn("second");
  EXPECT_TRUE(second == "AddWarning : ok\nA01 Room-1 second\n" ||
              second == "nats: timeout\nA01 Room-1 second\n")
      << second;
  ASSERT_TRUE(
      Eventually([&] { return responder.Payloads().size() >= 2; }, std::chrono::seconds(15)));
  EXPECT_NE(responder.Payloads()[1].find("second"), std::string::npos);
  // Once back, requests are answered again over the renewed reply subscription.
  ASSERT_TRUE(Eventually([&] { return Warn("third") == "AddWarning : ok\nA01 Room-1 third\n"; },
                         std::chrono::seconds(15)));
}

TEST(WarningSinkTest, AnswersAndPrintsEachWarning) {
  NatsServer server;
  TempDir dir;
  std::string ready = dir.path() + "/ready", log = dir.path() + "/log";
  Background sink({EM_WARNING_SINK_PATH, "--url", server.url(), "--ready", ready}, log, {"TZ=UTC"});
  ASSERT_TRUE(
      Eventually([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
      << testing_support::ReadFile(log);
  UseBus bus("nats://" + server.url());
  ASSERT_NE(bus.conn, nullptr);
  CapturedOutput out(STDOUT_FILENO);
  EXPECT_TRUE(util::AddWarning(Example()));
  EXPECT_EQ(out.Finish(), "AddWarning : ok\n");
  const std::string line =
      "warning type=1012 serial=A01 probe=3 time=2023-05-01 08:00:00 state=3 remark=gap\n";
  EXPECT_TRUE(Eventually([&] { return testing_support::ReadFile(log).ends_with(line); },
                         std::chrono::seconds(10)))
      << testing_support::ReadFile(log);
}

// A server that demands TLS: the connection switches to TLS and checks the certificate against
// the default roots (OpenSSL reads SSL_CERT_FILE for them) and the host name of the address.
TEST(NatsTlsTest, CertificateIsVerified) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  for (const char* name : {"localhost", "other.example"}) {
    std::string base = dir.path() + "/" + name;
    auto made = testing_support::Run(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         base + ".key", "-out", base + ".pem", "-subj", std::string("/CN=") + name, "-addext",
         std::string("subjectAltName=DNS:") + name, "-days", "1"},
        dir.path(), std::chrono::seconds(60));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  auto tls_server = [&](const char* name) {
    std::string base = dir.path() + "/" + name;
    return std::make_unique<NatsServer>(
        std::vector<std::string>{"--tls", "--tlscert", base + ".pem", "--tlskey", base + ".key"});
  };
  auto good = tls_server("localhost");
  auto wrong_name = tls_server("other.example");
  std::string good_addr = "localhost:" + std::to_string(good->port());
  std::string wrong_addr = "localhost:" + std::to_string(wrong_name->port());

  CapturedOutput err(STDERR_FILENO);
  // Not trusted.
  EXPECT_EQ(NatsConnection::Connect("nats://" + good_addr), nullptr);
  EXPECT_EQ(NatsConnection::Connect("nats://127.0.0.1:1, tls://" + good_addr), nullptr);
  // Trusted, for the right name and for a wrong one.
  {
    ScopedEnv roots("SSL_CERT_FILE", dir.path() + "/localhost.pem");
    EXPECT_NE(NatsConnection::Connect("nats://" + good_addr), nullptr);
    roots.Set(dir.path() + "/other.example.pem");
    EXPECT_EQ(NatsConnection::Connect("nats://" + wrong_addr), nullptr);
  }
  EXPECT_EQ(err.Finish(), "");
}

// ---- The raw protocol, seen by the fake bus server.

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
    size_t end = line.find(' ', pos);
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool Base62(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

TEST(NatsProtocolTest, ReplySubscriptionPrecedesFirstRequest) {
  // The second answer comes without its token: it goes to the one waiting request.
  FakeNatsServer peer(FakeNatsPlan{.untokened_reply_at_request = 2});
  {
    UseBus bus("nats://" + peer.url());
    ASSERT_NE(bus.conn, nullptr);
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_TRUE(util::AddWarning(Example()));
    EXPECT_TRUE(util::AddWarning(Example()));
    EXPECT_EQ(out.Finish(), "AddWarning : ok\nAddWarning : ok\n");
  }
  // Every line up to the second request came before its answer.
  ASSERT_GE(peer.accepted(), 1);
  std::vector<std::string> lines = peer.Sessions()[0].lines;
  std::vector<std::string> ops;
  for (const auto& l : lines)
    if (l != "PING" && l != "PONG") ops.push_back(l);
  ASSERT_GE(ops.size(), 4u);
  // CONNECT carries the fields the server relies on.
  EXPECT_TRUE(ops[0].starts_with("CONNECT {")) << ops[0];
  for (const char* field :
       {"\"verbose\":false", "\"pedantic\":false", "\"tls_required\":false", "\"protocol\":1",
        "\"echo\":true", "\"headers\":true", "\"no_responders\":true", "\"name\":\"\""})
    EXPECT_NE(ops[0].find(field), std::string::npos) << field << " in " << ops[0];
  EXPECT_EQ(ops[0].find("\"user\""), std::string::npos);
  std::vector<std::string> sub = Words(ops[1]);
  ASSERT_EQ(sub.size(), 3u) << ops[1];
  EXPECT_EQ(sub[0], "SUB");
  const std::string& wildcard = sub[1];
  ASSERT_EQ(wildcard.size(), 7u + 22 + 2) << ops[1];
  EXPECT_TRUE(wildcard.starts_with("_INBOX.") && wildcard.ends_with(".*")) << ops[1];
  EXPECT_TRUE(Base62(wildcard.substr(7, 22))) << ops[1];
  EXPECT_EQ(sub[2], "1");
  std::string prefix = wildcard.substr(0, wildcard.size() - 1);
  std::vector<std::string> tokens;
  for (const std::string& line : {ops[2], ops[3]}) {
    std::vector<std::string> pub = Words(line);
    ASSERT_EQ(pub.size(), 4u) << line;
    EXPECT_EQ(pub[0], "PUB");
    EXPECT_EQ(pub[1], "AddWarning");
    EXPECT_EQ(pub[3], "89");
    ASSERT_TRUE(pub[2].starts_with(prefix)) << line;
    tokens.push_back(pub[2].substr(prefix.size()));
    EXPECT_TRUE(tokens.back().size() == 8 && Base62(tokens.back())) << line;
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(NatsProtocolTest, SilentServerFailsTheConnection) {
  FakeNatsServer peer(FakeNatsPlan{.send_info = false});
  EXPECT_EQ(NatsConnection::Connect("nats://" + peer.url()), nullptr);
}

// The greeting watch knows a server by its address and port: of two sockets to the same port,
// one to the server's address and one to another loopback address, it ends only the first.
TEST(NatsGreetingTest, WatchMatchesAddressAndPort) {
  int port = 0;
  const int server = testing_support::ListenLoopback(&port);
  // The same port on 127.0.0.2, which is loopback too.
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(other, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  auto connect_to = [&](uint32_t host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = addr;
    a.sin_addr.s_addr = htonl(host);
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int to_server = -1, to_other = -1;
  {
    util::GreetingDeadline watch({"nats://127.0.0.1:" + std::to_string(port)},
                                 std::chrono::milliseconds(200));
    to_server = connect_to(0x7f000001);
    to_other = connect_to(0x7f000002);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  // A socket shut down reads its end at once; the other still waits for data.
  auto ended = [](int fd) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(ended(to_server));
  EXPECT_FALSE(ended(to_other));
  for (int fd : {to_server, to_other, server, other}) ::close(fd);
}

// ---- The greeting's time limit, against servers that stall it at each step.

struct Attempt {
  bool returned = false;  // false: still connecting when the test gave up on it
  bool connected = false;
  std::chrono::milliseconds took{0};
};

// Connects on a thread of its own, so that a connect that never returns fails the test instead
// of hanging it (the thread is then left behind).
Attempt TimedConnect(const std::string& address, std::chrono::seconds give_up) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Attempt result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, address] {
    auto start = std::chrono::steady_clock::now();
    auto conn = NatsConnection::Connect(address);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    shared->result.returned = true;
    shared->result.connected = conn != nullptr;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait_for(lock, give_up, [&] { return shared->done; });
  return shared->result;
}

// The greeting's limit runs from the moment the TCP connection stands, which neither side can
// see exactly. What the client guarantees is an order of events, not a figure on a wall clock:
// it never ends a greeting before the limit has passed since the connection stood (so an attempt
// that the limit ends takes at least the limit from the client's start; the library counts its
// own deadline in whole milliseconds), and it ends the greeting itself once the limit has passed,
// as soon as its watch runs again (every 10 ms when it gets the processor). How long after the
// limit that is on a loaded machine depends on the scheduler, not on the client: the upper side
// is therefore checked as an order, against servers that answer the stalled step later than the
// limit (the client must have given up before the answer came), and its figure is recorded, not
// bounded.
constexpr std::chrono::milliseconds kGreetingLimit{2000};
constexpr std::chrono::milliseconds kAtLeast = kGreetingLimit - std::chrono::milliseconds(10);
// An answer this late comes after the client's cut: a second limit's length after it.
constexpr std::chrono::milliseconds kLateAnswer = 2 * kGreetingLimit;

// How long the client held each greeting of `fake` from session `first` on, as the fake saw it;
// fails the test when the client left one of them open.
std::vector<std::chrono::milliseconds> Greetings(const FakeNatsServer& fake, size_t first,
                                                 const std::string& name) {
  std::vector<std::chrono::milliseconds> out;
  bool closed = Eventually(
      [&] {
        auto sessions = fake.Sessions();
        out.clear();
        for (size_t i = first; i < sessions.size(); ++i) {
          if (!sessions[i].closed_by_client) return false;
          out.push_back(*sessions[i].closed_by_client);
        }
        return true;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(closed) << name << ": a greeting left open by the client";
  return out;
}

TEST(NatsGreetingTest, EachStepIsHeldToTwoSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    FakeNatsPlan plan;
    bool connects;
  } cases[] = {
      {"no INFO", {.send_info = false}, false},
      {"no PONG", {.answer_ping = false}, false},
      {"TLS asked for, then silence", {.tls_required = true}, false},
      // Each step answered, but after the limit: the client has given up by then.
      {"INFO after twice the limit", {.info_delay = kLateAnswer}, false},
      {"PONG after twice the limit", {.pong_delay = kLateAnswer}, false},
      // Each step within the limit, both together at 3.6 s: the limit holds for the whole
      // greeting, not for each step.
      {"INFO after 1.8 s, PONG 1.8 s later",
       {.info_delay = milliseconds(1800), .pong_delay = milliseconds(1800)},
       false},
      // Within the limit by a second: the fake's own start, late under load, counts against it.
      {"PONG after 1 s", {.pong_delay = milliseconds(1000)}, true},
  };
  std::ostringstream figures;
  for (const Case& c : cases) {
    FakeNatsServer fake(c.plan);
    Attempt a = TimedConnect("nats://" + fake.url(), std::chrono::seconds(20));
    ASSERT_TRUE(a.returned) << c.name << ": still connecting after 20 s";
    EXPECT_EQ(a.connected, c.connects) << c.name;
    EXPECT_EQ(fake.accepted(), 1) << c.name;
    if (c.connects) {
      // The PONG was waited for.
      EXPECT_GE(a.took, c.plan.pong_delay) << c.name;
      continue;
    }
    EXPECT_GE(a.took, kAtLeast) << c.name;
    // Nothing is left half-open: the client has closed its side itself.
    auto greetings = Greetings(fake, 0, c.name);
    ASSERT_EQ(greetings.size(), 1u) << c.name;
    figures << c.name << ": attempt " << a.took.count() << " ms, greeting " << greetings[0].count()
            << " ms; ";
  }
  testing_support::RecordFigures(figures.str());
}

TEST(NatsGreetingTest, EachServerOnceThenTheNext) {
  // (Not a TLS server among them: once one server has asked for TLS, the client asks it of every
  // later one.)
  FakeNatsServer no_pong({.answer_ping = false});
  FakeNatsServer late({.info_delay = std::chrono::milliseconds(1500),
                       .pong_delay = std::chrono::milliseconds(1500)});
  NatsServer real;
  // The time of an attempt outside the greetings of the stalling servers: the set-up, the TCP
  // connects and the one real greeting, with no pause between the servers. A pause, or a second
  // pass over the list, would cost the client's reconnect wait of 2 s at least.
  auto outside = [&](const Attempt& a, size_t first_session, const std::string& name) {
    auto spent = a.took;
    for (const FakeNatsServer* fake : {&no_pong, &late})
      for (auto g : Greetings(*fake, first_session, name)) spent -= g;
    return spent;
  };
  const std::string stalled = "nats://" + no_pong.url() + ", " + late.url();
  Attempt a = TimedConnect(stalled, std::chrono::seconds(30));
  ASSERT_TRUE(a.returned) << "still connecting after 30 s";
  EXPECT_FALSE(a.connected);
  // One greeting after the other, each held to the limit.
  EXPECT_GE(a.took, 2 * kAtLeast);
  // No second pass.
  EXPECT_EQ(no_pong.accepted(), 1);
  EXPECT_EQ(late.accepted(), 1);
  EXPECT_LT(outside(a, 0, "stalled"), std::chrono::milliseconds(2000));

  a = TimedConnect(stalled + ", " + real.url(), std::chrono::seconds(30));
  ASSERT_TRUE(a.returned) << "still connecting after 30 s";
  EXPECT_TRUE(a.connected);
  EXPECT_LE(no_pong.accepted(), 2);
  EXPECT_LE(late.accepted(), 2);
  EXPECT_LT(outside(a, 1, "stalled, then real"), std::chrono::milliseconds(2000));
}

// ---- Server errors in the middle of a session.

// The second request is answered with the server error `line`.
FakeNatsPlan ErrorAtSecondRequest(const std::string& line, bool close) {
  FakeNatsPlan plan;
  plan.error_at_request = 2;
  plan.error_line = line;
  plan.close_after_error = close;
  return plan;
}

TEST(NatsServerErrorTest, StaleConnectionAndConnectionLimitReconnect) {
  for (const char* line :
       {"-ERR 'Stale Connection'\r\n", "-ERR 'maximum connections exceeded'\r\n"}) {
    // The first session ends with the error; the server takes the client back afterwards.
    FakeNatsServer fake(
        [&](int n) { return n == 0 ? ErrorAtSecondRequest(line, true) : FakeNatsPlan(); });
    UseBus bus("nats://" + fake.url());
    ASSERT_NE(bus.conn, nullptr) << line;
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(Warn("first"), "AddWarning : ok\nA01 Room-1 first\n") << line;
    // Its request went out on the old session and is not sent again.
    EXPECT_EQ(Warn("second"), "nats: timeout\nA01 Room-1 second\n") << line;
    ASSERT_TRUE(Eventually([&] { return fake.accepted() == 2; }, std::chrono::seconds(15))) << line;
    // Once back, answered over the renewed reply subscription.
    EXPECT_TRUE(Eventually([&] { return Warn("again") == "AddWarning : ok\nA01 Room-1 again\n"; },
                           std::chrono::seconds(15)))
        << line;
    EXPECT_EQ(err.Finish(), "") << line;
    auto sessions = fake.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // Same reply prefix on the new session.
    auto sub_of = [](const FakeNatsServer::Session& s) {
      for (const auto& l : s.lines)
        if (l.starts_with("SUB ")) return l;
      return std::string();
    };
    EXPECT_FALSE(sub_of(sessions[0]).empty());
    EXPECT_EQ(sub_of(sessions[1]), sub_of(sessions[0])) << line;
  }
}

TEST(NatsServerErrorTest, UnknownErrorClosesForGoodAndIsReported) {
  FakeNatsServer fake(ErrorAtSecondRequest("-ERR 'Unknown Protocol Operation'\r\n", false));
  UseBus bus("nats://" + fake.url());
  ASSERT_NE(bus.conn, nullptr);
  CapturedOutput err(STDERR_FILENO);
  EXPECT_EQ(Warn("first"), "AddWarning : ok\nA01 Room-1 first\n");
  EXPECT_EQ(Warn("second"), "nats: connection closed\nA01 Room-1 second\n");
  EXPECT_EQ(Warn("third"), "nats: connection closed\nA01 Room-1 third\n");
  ASSERT_TRUE(Eventually([&] { return fake.Sessions()[0].closed_by_client.has_value(); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(err.Finish(),
            "nats: Unknown Protocol Operation on connection [42]\n"
            "nats: connection closed for good: Unknown Protocol Operation on connection [42]\n");
  EXPECT_EQ(fake.accepted(), 1);
}

// ---- The connection made again after the server's connection limit.

// The payload of the i-th request of a case.
std::string RequestTag(size_t i) {
  std::string tag = "r";
  tag += std::to_string(i);
  return tag;
}

enum class AtFirstRetry { kLimitStillReached, kServerDown, kLimitBackAfterOneSecond };

struct RetryCase {
  const char* name;
  AtFirstRetry then;
};

const RetryCase kRetryCases[] = {
    {"limit still reached at the first retry", AtFirstRetry::kLimitStillReached},
    {"server down at the first retry", AtFirstRetry::kServerDown},
    {"limit back after 1 s", AtFirstRetry::kLimitBackAfterOneSecond},
};

// The server closes the connection at its limit; the case decides what the connection finds
// when it tries again. Requests made meanwhile, one after the other as the job makes them, each
// wait for their own 3 seconds: none fails at once or with another text, and once the server
// takes the connection again they are answered. `second` is a second address of the list that
// never answers.
void ExpectRequestsWaitForTheServer(const RetryCase& c, bool second) {
  SCOPED_TRACE(std::string(c.name) + (second ? ", two servers" : ", one server"));
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  LimitedNatsServer limited;
  NatsServer routed(testing_support::RoutedTo(limited));
  Responder responder(routed.url());
  std::string address = "nats://" + limited.server.url();
  if (second) address += ", 127.0.0.1:" + std::to_string(testing_support::FreePort());
  auto conn = NatsConnection::Connect(address);
  ASSERT_NE(conn, nullptr);
  // The route carries the service's subscription.
  ASSERT_TRUE(Eventually([&] { return conn->Request("AddWarning", "warm-up", seconds(3)).ok; },
                         seconds(60)));
  CapturedOutput err(STDERR_FILENO);
  std::optional<HeldNatsConnection> held;
  ASSERT_TRUE(testing_support::CloseAtLimit(limited, held));
  const size_t closed_before = limited.ClosedAtLimit();
  const auto closed_at = std::chrono::steady_clock::now();

  std::atomic<bool> back{false};
  std::thread server_side([&] {
    switch (c.then) {
      case AtFirstRetry::kLimitStillReached:
        // Once the server has refused the connection's first try.
        EXPECT_TRUE(
            Eventually([&] { return limited.ClosedAtLimit() > closed_before; }, seconds(60)));
        EXPECT_TRUE(limited.SetLimit(2));
        break;
      case AtFirstRetry::kServerDown:
        limited.server.Stop();
        held.reset();
        // The first try comes 2 s after the close.
        std::this_thread::sleep_until(closed_at + milliseconds(3500));
        limited.dir.Write("nats.conf", limited.Conf(2));
        limited.server.Restart();
        break;
      case AtFirstRetry::kLimitBackAfterOneSecond:
        std::this_thread::sleep_until(closed_at + seconds(1));
        EXPECT_TRUE(limited.SetLimit(2));
        break;
    }
    back = true;
  });

  struct Outcome {
    NatsConnection::Reply reply;
    milliseconds took;
  };
  std::vector<Outcome> outcomes;
  bool answered_after = false;
  while (!answered_after && std::chrono::steady_clock::now() - closed_at < seconds(90)) {
    const bool was_back = back;
    auto t0 = std::chrono::steady_clock::now();
    auto reply = conn->Request("AddWarning", RequestTag(outcomes.size()), seconds(3));
    outcomes.push_back(
        {reply, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0)});
    answered_after = was_back && reply.ok;
    // A failure other than a full wait ends the case: it is reported below.
    if (!reply.ok && (reply.error != "nats: timeout" || outcomes.back().took < seconds(3))) break;
  }
  server_side.join();
  EXPECT_TRUE(answered_after) << "no request answered within 90 s of the close";
  size_t timeouts = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (o.reply.ok) continue;
    ++timeouts;
    EXPECT_EQ(o.reply.error, "nats: timeout") << i;
    EXPECT_GE(o.took, seconds(3)) << i << " " << o.reply.error;
  }
  if (c.then != AtFirstRetry::kServerDown) {
    // Held until the new connection was there, then sent, answered or not in time: the service
    // got every one. The first may have been written on the connection just as the server
    // closed it, before the connection knew.
    EXPECT_TRUE(Eventually(
        [&] {
          auto got = responder.Payloads();
          for (size_t i = 1; i < outcomes.size(); ++i)
            if (std::find(got.begin(), got.end(), RequestTag(i)) == got.end()) return false;
          return true;
        },
        seconds(30)));
  }
  EXPECT_EQ(err.Finish(), "");
  std::ostringstream figures;
  figures << outcomes.size() << " requests, " << timeouts << " timeouts, answered again "
          << testing_support::SecondsSince(closed_at) << " s after the close";
  ::testing::Test::RecordProperty(std::string(c.name) + (second ? ", two servers" : ", one server"),
                                  figures.str());
}

TEST(NatsConnectionLimitTest, RequestsWaitUntilTheServerTakesTheConnectionAgain) {
  for (const RetryCase& c : kRetryCases) ExpectRequestsWaitForTheServer(c, false);
}

TEST(NatsConnectionLimitTest, TheSameWithTwoServersInTheAddress) {
  for (const RetryCase& c : kRetryCases) ExpectRequestsWaitForTheServer(c, true);
}

// Reconnecting gives up once every server has failed its attempts, both when the client itself
// reconnects (the server gone) and when the connection is made again after the server's limit
// (the limit never comes back): one line on standard error, and every request from then on
// fails at once.
TEST(NatsConnectionLimitTest, GivingUpIsSaidOnceOnStandardError) {
  using std::chrono::seconds;
  const NatsConnection::Reconnect quick{.max_attempts = 2, .wait = std::chrono::milliseconds(200)};
  for (bool at_limit : {false, true}) {
    SCOPED_TRACE(at_limit ? "closed at the limit" : "server gone");
    LimitedNatsServer limited;
    auto conn = NatsConnection::Connect("nats://" + limited.server.url(), quick);
    ASSERT_NE(conn, nullptr);
    CapturedOutput err(STDERR_FILENO);
    std::optional<HeldNatsConnection> held;
    if (at_limit) {
      ASSERT_TRUE(testing_support::CloseAtLimit(limited, held));
    } else {
      limited.server.Stop();
    }
    // Each request waits at most its own limit until the connection is given up.
    EXPECT_TRUE(Eventually(
        [&] {
          return conn->Request("AddWarning", "x", seconds(3)).error == "nats: connection closed";
        },
        seconds(60)));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->Request("AddWarning", "later", seconds(3)).error, "nats: connection closed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
    std::string text = err.Finish();
    const std::string head =
        "nats: connection closed for good: every server failed 2 reconnect attempts in a row on "
        "connection [";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with("]\n")) << text;
    std::string cid = text.substr(head.size(), text.size() - head.size() - 2);
    EXPECT_TRUE(!cid.empty() && cid.find_first_not_of("0123456789") == std::string::npos) << text;
  }
}

// ---- The start-up stage.

// The fixed message, then the line naming the servers and the client's reason, then the stage;
// a setting with a user name and password (or a token) gets the warning that they go out in
// clear before it.
const char kStopped[] =
    "^============Nats init============\npanic: nats 连接失败！\n\nnats: no [^\n]*\n"
    "start-up stopped at stage: message bus\n$";
const char kStoppedWarned[] =
    "^============Nats init============\nwarning: nats.url holds a user name and password \\(or "
    "a token\\), which go to the server in clear without TLS: [^\n]*\npanic: nats 连接失败！\n\n"
    "nats: no [^\n]*\nstart-up stopped at stage: message bus\n$";

TEST(InitNatsDeathTest, StopsWithTheFixedMessageOnly) {
  // Forked from this process: the servers started below stay owned by it, not by the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  NatsServer open_server;
  NatsServer user_server({"--user", "u", "--pass", "p"});
  NatsServer token_server({"--auth", "s3cret"});
  FakeNatsServer no_pong({.answer_ping = false});
  const std::string settings[] = {
      "127.0.0.1:" + std::to_string(testing_support::FreePort()),  // nothing listens
      no_pong.url(),                                               // greeting never ends
      "nats://" + open_server.url(),                               // doubled scheme
      user_server.url(),                                           // credentials missing
      "u:wrong@" + user_server.url(),
      "wrong@" + token_server.url(),
      "127.0.0.1:1:2",
  };
  for (const std::string& setting : settings) {
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          util::InitNatsWith(setting);
        },
        testing::ExitedWithCode(2),
        setting.find('@') == std::string::npos ? kStopped : kStoppedWarned)
        << setting;
  }
}

// The line after the fixed message names every server tried, never the credentials, and the
// client's reason without the client's source position.
TEST(InitNatsDeathTest, NamesTheServersAndTheReason) {
  GTEST_FLAG_SET(death_test_style, "fast");
  NatsServer user_server({"--user", "u", "--pass", "p"});
  const std::string dead = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  const std::string other = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  const std::pair<std::string, std::string> cases[] = {
      {"u:secret@" + dead + ", " + other, "nats: no connection to nats://" + dead + ",nats://" +
                                              other + ": No server available for connection"},
      {"u:wrong@" + user_server.url(),
       "nats: no connection to nats://" + user_server.url() + ": Authorization Violation"},
      {"127.0.0.1:1:2", "nats: no server address in nats.url"},
  };
  for (const auto& [setting, line] : cases) {
    EXPECT_EXIT(util::InitNatsWith(setting), testing::ExitedWithCode(2),
                "\n\n" + line + "\nstart-up stopped at stage: message bus\n$")
        << setting;
  }
}

TEST(InitNatsTest, ConnectsWithCredentialsAndLists) {
  NatsServer open_server;
  NatsServer user_server({"--user", "u", "--pass", "p"});
  NatsServer token_server({"--auth", "s3cret"});
  std::string dead = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  const std::string settings[] = {
      open_server.url(),
      "localhost:" + std::to_string(open_server.port()),
      "u:p@" + user_server.url(),
      "s3cret@" + token_server.url(),
      dead + ", " + open_server.url(),
      open_server.url() + " , " + dead + ",",
  };
  for (const std::string& setting : settings) {
    CapturedOutput out(STDOUT_FILENO);
    util::InitNatsWith(setting);
    EXPECT_EQ(out.Finish(), "============Nats init============\nnats OK！\n") << setting;
    EXPECT_EQ(util::url, setting);
    ASSERT_NE(util::Nats, nullptr);
    delete util::Nats;
    util::Nats = nullptr;
  }
  // Only the second of two addresses answers: connected whatever order the shuffle gives.
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(NatsConnection::Connect("nats://" + dead + "," + open_server.url()), nullptr);
}

}  // namespace
