// floor: the least work that the monitoring job's run can be done with, as a yardstick for the
// benchmark (scripts/bench).
//
//   floor [--temperature X] [--humidity X] [--hours N] [--warnings send|skip|only]
//         [--order-test SERIAL PROBE START END] [--request-loop N] [--reads P [--since S]]
//
// Connection settings come from the environment that scripts/servers prints (EM_MYSQL_HOST,
// EM_MYSQL_PORT, EM_MYSQL_USER, EM_MYSQL_PASSWORD, EM_MYSQL_DB, EM_NATS_URL), so that no secret
// shows on a command line.
//
// It sends exactly the statements the job sends, in the same order and with the same texts and
// text parameters, each distinct text prepared once on one connection (at most 16 kept
// prepared, as the job keeps them); reads every row by streaming it (no client-side result
// buffering); applies the same three rules over neighbouring readings; and sends one NATS
// request per warning, of about the job's payload size, waiting for each reply. It prints nothing
// per row or per warning, only one summary line of key=value pairs.
//
// --warnings skip counts the warnings without sending them (the database side alone); --warnings
// only runs the statements and the rules first and then sends all warnings, one request after
// another, reporting the time of the sending alone as warn_seconds (the bus side alone).
// --reads P runs the statements alone, spread over P connections side by side (RunReads), and
// reports their time as reads_seconds; with --since S the windows of devices without tasks start
// S seconds before now instead of --hours before (the statements of a run with the run state,
// whose marks lie that far back), the registry statements unchanged.
// --request-loop N sends N requests of a typical warning's payload and nothing else, one after
// another, and reports their time: the round trip that the warning service allows.
//
// With --order-test it instead times the data query of one window under both orderings (the
// returned time text, and the stored DATETIME column) and checks that both give the same
// sequence of readings; see docs/performance.md.

#include <mysql.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/dateTime.h"
#include "service/statements.h"

namespace {

using service::kDataQueryFilter;
using service::kDataQueryHead;
using service::kDeviceQuery;
using service::kParameterQuery;
using service::kProbeQuery;
using service::kTaskQuery;
// The two orderings compared by --order-test: by the returned text, and by the column (the
// job's).
constexpr std::string_view kTextOrder = " order by t_time_text desc";
constexpr std::string_view kColumnOrder = service::kDataQueryOrder;

// The database start-up probe, sent before the run's statements.
constexpr std::string_view kProbeSql = "show tables";

constexpr int kRequestTimeoutMs = 3000;

struct MysqlCloser {
  void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
struct OptionsCloser {
  void operator()(natsOptions* o) const noexcept { natsOptions_Destroy(o); }
};
struct NatsCloser {
  void operator()(natsConnection* c) const noexcept { natsConnection_Destroy(c); }
};
struct MsgCloser {
  void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "floor: %s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) Die(std::string("environment variable ") + name + " is not set");
  return v;
}

std::string DataQuery(std::string_view serial, std::string_view order) {
  std::string sql(kDataQueryHead);
  sql += "`z_device_data_";
  for (char c : serial) {
    sql.push_back(c);
    if (c == '`') sql.push_back('`');
  }
  sql += '`';
  sql += kDataQueryFilter;
  sql += order;
  return sql;
}

// Seconds since 1970 of a "YYYY-MM-DD HH:MM:SS" text taken without a zone (days from civil,
// H. Hinnant); -1 when the text is not of that form.
int64_t ParseDateTime(const char* s, unsigned long n) {
  if (n < 19) return -1;
  auto num = [s](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int64_t y = num(0, 4), m = num(5, 2), d = num(8, 2);
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
}

std::string LocalDateTime(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return service::FormatTm(tm);
}

std::string FormatDateTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return service::FormatTm(tm);
}

// One text output column of a statement.
struct TextColumn {
  char buf[512];
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  std::string_view view() const { return std::string_view(buf, length); }
};

enum class WarningMode { kSend, kSkip, kOnly };

// A warning kept for later sending (--warnings only).
struct Kept {
  std::string serial;
  int64_t id;
  std::string msg;
};

struct Counters {
  long prepares = 0;
  long executes = 0;
  long rows = 0;
  long windows = 0;
  long warnings = 0;
  long failed_warnings = 0;
};

class Floor {
 public:
  Floor(MYSQL* db, natsConnection* nc, Counters* c, WarningMode mode = WarningMode::kSend)
      : db_(db), nc_(nc), c_(c), mode_(mode) {}

  // Executes `sql` with text parameters and returns its statement, or nullptr (with the error
  // printed) when it failed. As in the job, a text new on the connection is prepared and
  // executed in one round trip, and at most kMaxStatements stay prepared (the least recently
  // used is closed), so that a registry of tens of thousands of data tables stays below the
  // server's max_prepared_stmt_count; each data table's statement serves one device only, so
  // every text is still prepared once.
  MYSQL_STMT* Run(const std::string& sql, const std::vector<std::string_view>& args) {
    ++uses_;
    std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
    std::vector<unsigned long> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      lengths[i] = args[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(args[i].data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
    ++c_->executes;
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      it->second.last_use = uses_;
      MYSQL_STMT* stmt = it->second.stmt.get();
      if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0)
        Die("bind: " + std::string(mysql_stmt_error(stmt)));
      if (mysql_stmt_execute(stmt) != 0) {
        std::fprintf(stderr, "floor: execute: %s\n", mysql_stmt_error(stmt));
        return nullptr;
      }
      return stmt;
    }
    if (statements_.size() >= kMaxStatements) {
      auto oldest = statements_.begin();
      for (auto i = statements_.begin(); i != statements_.end(); ++i)
        if (i->second.last_use < oldest->second.last_use) oldest = i;
      statements_.erase(oldest);
    }
    Stmt stmt(mysql_stmt_init(db_));
    if (!stmt) Die("mysql_stmt_init");
    unsigned int count = static_cast<unsigned int>(args.size());
    if (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_PREBIND_PARAMS, &count) != 0 ||
        (count > 0 && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0))
      Die("bind: " + std::string(mysql_stmt_error(stmt.get())));
    ++c_->prepares;
    if (mariadb_stmt_execute_direct(stmt.get(), sql.data(), sql.size()) != 0) {
      std::fprintf(stderr, "floor: prepare and execute: %s\n", mysql_stmt_error(stmt.get()));
      return nullptr;
    }
    MYSQL_STMT* out = stmt.get();
    statements_.emplace(sql, Cached{std::move(stmt), uses_});
    return out;
  }

  // Runs a statement whose columns are all read as text and calls `row` for each row.
  template <typename F>
  void TextQuery(const std::string& sql, const std::vector<std::string_view>& args, F row) {
    MYSQL_STMT* stmt = Run(sql, args);
    if (!stmt) return;
    unsigned int n = mysql_stmt_field_count(stmt);
    std::vector<TextColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    for (unsigned int i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = cols[i].buf;
      binds[i].buffer_length = sizeof cols[i].buf;
      binds[i].length = &cols[i].length;
      binds[i].is_null = &cols[i].is_null;
      binds[i].error = &cols[i].error;
    }
    if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0)
      Die("bind result: " + std::string(mysql_stmt_error(stmt)));
    while (n > 0) {
      int r = mysql_stmt_fetch(stmt);
      if (r == 1 || r == MYSQL_NO_DATA) break;
      ++c_->rows;
      row(cols);
    }
    mysql_stmt_free_result(stmt);
  }

  void Warn(std::string_view serial, int64_t id, const std::string& msg) {
    if (mode_ == WarningMode::kSkip) {
      ++c_->warnings;
      return;
    }
    if (mode_ == WarningMode::kOnly) {
      kept_.push_back(Kept{std::string(serial), id, msg});
      return;
    }
    Request(serial, id, msg);
  }

  // Sends the warnings kept by --warnings only.
  void SendKept() {
    for (const Kept& k : kept_) Request(k.serial, k.id, k.msg);
    kept_.clear();
  }

  void Request(std::string_view serial, int64_t id, const std::string& msg) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(9);
    pk.pack(std::string_view("T_tp"));
    pk.pack(int64_t{1012});
    pk.pack(std::string_view("T_sn"));
    pk.pack(serial);
    pk.pack(std::string_view("T_D_name"));
    pk.pack(std::string_view());
    pk.pack(std::string_view("T_id"));
    pk.pack(id);
    pk.pack(std::string_view("T_DS_name"));
    pk.pack(std::string_view());
    pk.pack(std::string_view("T_Remark"));
    pk.pack(msg);
    pk.pack(std::string_view("T_Ut"));
    uint64_t v = (static_cast<uint64_t>(now.tv_nsec) << 34) | static_cast<uint64_t>(now.tv_sec);
    char ext[8];
    for (int i = 0; i < 8; ++i) ext[i] = static_cast<char>(v >> (56 - 8 * i));
    pk.pack_ext(8, -1);
    pk.pack_ext_body(ext, 8);
    pk.pack(std::string_view("T_ToAdmin"));
    pk.pack_nil();
    pk.pack(std::string_view("T_State"));
    pk.pack(int64_t{3});

    natsMsg* raw = nullptr;
    natsStatus st = natsConnection_Request(&raw, nc_, "AddWarning", buf.data(),
                                           static_cast<int>(buf.size()), kRequestTimeoutMs);
    std::unique_ptr<natsMsg, MsgCloser> reply(raw);
    ++c_->warnings;
    if (st != NATS_OK) ++c_->failed_warnings;
  }

 private:
  MYSQL* db_;
  natsConnection* nc_;
  Counters* c_;
  WarningMode mode_;
  std::vector<Kept> kept_;
  struct Cached {
    Stmt stmt;
    uint64_t last_use = 0;
  };
  static constexpr size_t kMaxStatements = 16;
  std::map<std::string, Cached, std::less<>> statements_;
  uint64_t uses_ = 0;
};

struct Device {
  std::string sn;
  std::string name;
  int64_t save = 0;
  std::vector<std::pair<std::string, std::string>> sensors;
  std::vector<std::pair<std::string, std::string>> tasks;
};

struct Reading {
  double t;
  double rh;
  int64_t time;
};

int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Streams the readings of one window into *out, newest first as the server sends them.
// When `first_row` is given it receives the seconds from the execute to the first row.
void ReadWindow(Floor& f, Counters& c, const std::string& sql, std::string_view id,
                std::string_view start, std::string_view end, std::vector<Reading>* out,
                double* first_row = nullptr) {
  out->clear();
  const auto t0 = std::chrono::steady_clock::now();
  MYSQL_STMT* stmt = f.Run(sql, {id, start, end});
  if (!stmt) return;
  Reading r{};
  char time_buf[32];
  unsigned long time_len = 0;
  my_bool nulls[3] = {0, 0, 0};
  my_bool errors[3] = {0, 0, 0};
  MYSQL_BIND b[3] = {};
  b[0].buffer_type = MYSQL_TYPE_DOUBLE;
  b[0].buffer = &r.t;
  b[0].is_null = &nulls[0];
  b[0].error = &errors[0];
  b[1].buffer_type = MYSQL_TYPE_DOUBLE;
  b[1].buffer = &r.rh;
  b[1].is_null = &nulls[1];
  b[1].error = &errors[1];
  b[2].buffer_type = MYSQL_TYPE_STRING;
  b[2].buffer = time_buf;
  b[2].buffer_length = sizeof time_buf;
  b[2].length = &time_len;
  b[2].is_null = &nulls[2];
  b[2].error = &errors[2];
  if (mysql_stmt_bind_result(stmt, b) != 0) Die("bind result");
  const long rows_before = c.rows;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == 1 || rc == MYSQL_NO_DATA) break;
    if (first_row != nullptr && c.rows == rows_before)
      *first_row = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++c.rows;
    if (nulls[0] || nulls[1]) continue;
    r.time = nulls[2] ? 0 : ParseDateTime(time_buf, time_len);
    out->push_back(r);
  }
  mysql_stmt_free_result(stmt);
}

void Analyse(Floor& f, const Device& d, const std::string& id_text,
             const std::vector<Reading>& datas, double th_t, double th_rh) {
  const int64_t id = ToInt(id_text);
  char msg[512];
  for (size_t i = 0; i + 1 < datas.size(); ++i) {
    const Reading& cur = datas[i];
    const Reading& next = datas[i + 1];
    if (d.save != 0) {
      int64_t gap = (cur.time - next.time) - d.save;
      if (gap >= d.save) {
        std::snprintf(msg, sizeof msg,
                      "设备[%s]探头[%lld]   [%s~%s]超出保存时间范围 [%lld] "
                      "上传时间间隔[%lld]，缺少数据[%lld]条",
                      d.sn.c_str(), static_cast<long long>(id), FormatDateTime(next.time).c_str(),
                      FormatDateTime(cur.time).c_str(), static_cast<long long>(gap),
                      static_cast<long long>(d.save), static_cast<long long>(gap / d.save));
        f.Warn(d.sn, id, msg);
      }
    }
    double dt = cur.t - next.t;
    if (dt > th_t) {
      std::snprintf(msg, sizeof msg, "设备[%s]探头[%lld]   [%s~%s]超出温度变化范围，变化差值[%.2f]",
                    d.sn.c_str(), static_cast<long long>(id), FormatDateTime(next.time).c_str(),
                    FormatDateTime(cur.time).c_str(), dt);
      f.Warn(d.sn, id, msg);
    }
    double drh = cur.rh - next.rh;
    if (drh > th_rh) {
      std::snprintf(msg, sizeof msg, "设备[%s]探头[%lld]   [%s~%s]超出湿度变化范围，变化差值[%.2f]",
                    d.sn.c_str(), static_cast<long long>(id), FormatDateTime(next.time).c_str(),
                    FormatDateTime(cur.time).c_str(), drh);
      f.Warn(d.sn, id, msg);
    }
  }
}

void Run(Floor& f, Counters& c, double th_t, double th_rh, int64_t hours) {
  f.TextQuery(std::string(kProbeSql), {}, [](const std::vector<TextColumn>&) {});

  std::vector<Device> devices;
  f.TextQuery(std::string(kDeviceQuery), {}, [&](const std::vector<TextColumn>& cols) {
    if (cols[0].is_null) return;
    devices.push_back(Device{std::string(cols[0].view()),
                             cols[1].is_null ? "" : std::string(cols[1].view()),
                             0,
                             {},
                             {}});
  });
  for (Device& d : devices) {
    f.TextQuery(std::string(kProbeQuery), {d.sn}, [&](const std::vector<TextColumn>& cols) {
      if (cols[0].is_null) return;
      d.sensors.emplace_back(std::string(cols[0].view()),
                             cols[1].is_null ? "" : std::string(cols[1].view()));
    });
  }
  for (Device& d : devices) {
    bool first = true;
    f.TextQuery(std::string(kParameterQuery), {d.sn}, [&](const std::vector<TextColumn>& cols) {
      if (!first) return;
      first = false;
      d.name = cols[0].is_null ? "<nil>" : std::string(cols[0].view());
      d.save = cols[1].is_null ? 0 : ToInt(cols[1].view());
    });
    if (first) d.name = "<nil>";
    if (d.save == 0) f.Warn(d.sn, -1, "设备保存时间未设置！");
  }
  const time_t now = std::time(nullptr);
  const std::string now_text = LocalDateTime(now);
  const std::string window_start = LocalDateTime(now - hours * 3600);
  for (Device& d : devices) {
    f.TextQuery(std::string(kTaskQuery), {d.sn, window_start},
                [&](const std::vector<TextColumn>& cols) {
                  if (cols[0].is_null || cols[1].is_null) return;
                  d.tasks.emplace_back(std::string(cols[0].view()), std::string(cols[1].view()));
                });
  }

  std::vector<Reading> datas;
  for (const Device& d : devices) {
    if (d.sensors.empty()) continue;
    const std::string sql = DataQuery(d.sn, service::kDataQueryOrder);
    auto window = [&](const std::string& start, const std::string& end) {
      for (const auto& sensor : d.sensors) {
        ReadWindow(f, c, sql, sensor.first, start, end, &datas);
        ++c.windows;
        Analyse(f, d, sensor.first, datas, th_t, th_rh);
      }
    };
    if (d.tasks.empty()) {
      window(window_start, now_text);
    } else {
      for (const auto& task : d.tasks) window(task.first, task.second);
    }
  }
}

// The reads alone over `lanes` connections side by side: the device list on the first, then
// each device's statements (probes, parameter, tasks, data windows) on connection
// device % lanes, reading every row and doing nothing else with it: the least time in which the
// job's statements can be run on this machine with that many connections.
void RunReads(const std::vector<MYSQL*>& dbs, Counters& total, int64_t hours, int64_t since) {
  std::vector<Device> devices;
  {
    Counters c;
    Floor f(dbs[0], nullptr, &c, WarningMode::kSkip);
    f.TextQuery(std::string(kDeviceQuery), {}, [&](const std::vector<TextColumn>& cols) {
      if (cols[0].is_null) return;
      devices.push_back(Device{std::string(cols[0].view()), "", 0, {}, {}});
    });
  }
  const time_t now = std::time(nullptr);
  const std::string now_text = LocalDateTime(now);
  const std::string window_start = LocalDateTime(now - hours * 3600);
  const std::string data_start = since >= 0 ? LocalDateTime(now - since) : window_start;
  const size_t lanes = dbs.size();
  std::vector<Counters> counters(lanes);
  std::vector<std::thread> threads;
  for (size_t lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&, lane] {
      Counters& c = counters[lane];
      Floor f(dbs[lane], nullptr, &c, WarningMode::kSkip);
      std::vector<Reading> datas;
      for (size_t i = lane; i < devices.size(); i += lanes) {
        Device& d = devices[i];
        f.TextQuery(std::string(kProbeQuery), {d.sn}, [&](const std::vector<TextColumn>& cols) {
          if (cols[0].is_null) return;
          d.sensors.emplace_back(std::string(cols[0].view()), "");
        });
        f.TextQuery(std::string(kParameterQuery), {d.sn}, [](const std::vector<TextColumn>&) {});
        f.TextQuery(std::string(kTaskQuery), {d.sn, window_start},
                    [&](const std::vector<TextColumn>& cols) {
                      if (cols[0].is_null || cols[1].is_null) return;
                      d.tasks.emplace_back(std::string(cols[0].view()),
                                           std::string(cols[1].view()));
                    });
        if (d.sensors.empty()) continue;
        const std::string sql = DataQuery(d.sn, service::kDataQueryOrder);
        auto window = [&](const std::string& start, const std::string& end) {
          for (const auto& sensor : d.sensors) {
            ReadWindow(f, c, sql, sensor.first, start, end, &datas);
            ++c.windows;
          }
        };
        if (d.tasks.empty()) {
          window(data_start, now_text);
        } else {
          for (const auto& task : d.tasks) window(task.first, task.second);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Counters& c : counters) {
    total.prepares += c.prepares;
    total.executes += c.executes;
    total.rows += c.rows;
    total.windows += c.windows;
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Times the data query of one window under both orderings and compares the sequences.
int OrderTest(Floor& f, Counters& c, const std::string& serial, const std::string& id,
              const std::string& start, const std::string& end) {
  std::vector<Reading> by_text, by_column;
  double best_text = 1e9, best_column = 1e9, first_text = 1e9, first_column = 1e9, first = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    ReadWindow(f, c, DataQuery(serial, kTextOrder), id, start, end, &by_text, &first);
    best_text = std::min(best_text, Seconds(t0));
    first_text = std::min(first_text, first);
    t0 = std::chrono::steady_clock::now();
    ReadWindow(f, c, DataQuery(serial, kColumnOrder), id, start, end, &by_column, &first);
    best_column = std::min(best_column, Seconds(t0));
    first_column = std::min(first_column, first);
  }
  // Readings of the same second may come in either order under both: compare second by second.
  bool same = by_text.size() == by_column.size();
  size_t ties = 0;
  for (size_t i = 0; same && i < by_text.size(); ++i) {
    if (by_text[i].time != by_column[i].time) same = false;
    if (i > 0 && by_text[i].time == by_text[i - 1].time) ++ties;
  }
  bool identical = same;
  for (size_t i = 0; identical && i < by_text.size(); ++i)
    identical = by_text[i].t == by_column[i].t && by_text[i].rh == by_column[i].rh;
  std::printf(
      "order_rows=%zu order_text_s=%.3f order_column_s=%.3f order_text_first_row_s=%.3f "
      "order_column_first_row_s=%.3f same_time_sequence=%s identical_rows=%s "
      "same_second_ties=%zu\n",
      by_text.size(), best_text, best_column, first_text, first_column, same ? "yes" : "no",
      identical ? "yes" : "no", ties);
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double th_t = 2, th_rh = 5;
  int64_t hours = 24;
  long request_loop = 0;
  WarningMode mode = WarningMode::kSend;
  long reads = 0;
  int64_t since = -1;
  std::vector<std::string> order_test;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--temperature") {
      th_t = std::strtod(value().c_str(), nullptr);
    } else if (a == "--humidity") {
      th_rh = std::strtod(value().c_str(), nullptr);
    } else if (a == "--hours") {
      hours = std::strtoll(value().c_str(), nullptr, 10);
    } else if (a == "--warnings") {
      const std::string m = value();
      if (m == "send") {
        mode = WarningMode::kSend;
      } else if (m == "skip") {
        mode = WarningMode::kSkip;
      } else if (m == "only") {
        mode = WarningMode::kOnly;
      } else {
        Die("--warnings takes send, skip or only");
      }
    } else if (a == "--reads") {
      reads = std::strtol(value().c_str(), nullptr, 10);
      if (reads < 1) Die("--reads takes a number of connections");
    } else if (a == "--since") {
      since = std::strtoll(value().c_str(), nullptr, 10);
    } else if (a == "--request-loop") {
      request_loop = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--order-test") {
      for (int k = 0; k < 4; ++k) order_test.push_back(value());
    } else {
      Die("usage: floor [--temperature X] [--humidity X] [--hours N] [--warnings send|skip|only] "
          "[--order-test SERIAL PROBE START END] [--request-loop N] [--reads P [--since S]]");
    }
  }

  auto connect = [] {
    std::unique_ptr<MYSQL, MysqlCloser> db(mysql_init(nullptr));
    if (!db) Die("mysql_init");
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(db.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(db.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const std::string host = Env("EM_MYSQL_HOST"), user = Env("EM_MYSQL_USER"),
                      password = Env("EM_MYSQL_PASSWORD"), name = Env("EM_MYSQL_DB");
    const unsigned int port = static_cast<unsigned int>(std::stoul(Env("EM_MYSQL_PORT")));
    if (!mysql_real_connect(db.get(), host.c_str(), user.c_str(), password.c_str(), name.c_str(),
                            port, nullptr, 0))
      Die("connect: " + std::string(mysql_error(db.get())));
    return db;
  };
  std::unique_ptr<MYSQL, MysqlCloser> db = connect();

  Counters c;
  if (reads > 0) {
    std::vector<std::unique_ptr<MYSQL, MysqlCloser>> more;
    std::vector<MYSQL*> dbs{db.get()};
    for (long i = 1; i < reads; ++i) {
      more.push_back(connect());
      dbs.push_back(more.back().get());
    }
    auto t0 = std::chrono::steady_clock::now();
    RunReads(dbs, c, hours, since);
    std::printf("reads_seconds=%.3f reads_connections=%ld windows=%ld rows=%ld\n", Seconds(t0),
                reads, c.windows, c.rows);
    return 0;
  }
  if (!order_test.empty()) {
    Floor f(db.get(), nullptr, &c);
    return OrderTest(f, c, order_test[0], order_test[1], order_test[2], order_test[3]);
  }

  // Each request goes out from the caller's thread at once, as the job sends it, rather than
  // through the client's flusher thread.
  natsOptions* raw_opts = nullptr;
  if (natsOptions_Create(&raw_opts) != NATS_OK) Die("natsOptions_Create");
  std::unique_ptr<natsOptions, OptionsCloser> opts(raw_opts);
  const std::string url = "nats://" + Env("EM_NATS_URL");
  if (natsOptions_SetURL(opts.get(), url.c_str()) != NATS_OK ||
      natsOptions_SetSendAsap(opts.get(), true) != NATS_OK)
    Die("nats options");
  natsConnection* raw = nullptr;
  natsStatus st = natsConnection_Connect(&raw, opts.get());
  std::unique_ptr<natsConnection, NatsCloser> nc(raw);
  if (st != NATS_OK) Die("nats connect " + url + ": " + natsStatus_GetText(st));

  if (request_loop > 0) {
    Floor f(db.get(), nc.get(), &c);
    const std::string msg =
        "设备[B00001]探头[1]   [2023-05-01 10:25:00~2023-05-01 "
        "10:30:00]超出温度变化范围，变化差值[3.00]";
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < request_loop; ++i) f.Request("B00001", 1, msg);
    const double s = Seconds(t0);
    std::printf(
        "loop_requests=%ld loop_seconds=%.3f loop_us_per_request=%.1f failed_warnings=%ld\n",
        request_loop, s, s * 1e6 / static_cast<double>(request_loop), c.failed_warnings);
    return 0;
  }

  auto t0 = std::chrono::steady_clock::now();
  double warn_seconds = 0;
  {
    Floor f(db.get(), nc.get(), &c, mode);
    Run(f, c, th_t, th_rh, hours);
    if (mode == WarningMode::kOnly) {
      auto t1 = std::chrono::steady_clock::now();
      f.SendKept();
      warn_seconds = Seconds(t1);
    }
  }
  std::printf(
      "floor_seconds=%.3f prepares=%ld executes=%ld windows=%ld rows=%ld warnings=%ld "
      "failed_warnings=%ld warn_seconds=%.3f\n",
      Seconds(t0), c.prepares, c.executes, c.windows, c.rows, c.warnings, c.failed_warnings,
      warn_seconds);
  return 0;
}
