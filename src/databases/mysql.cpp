#include "databases/mysql.h"

#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>

#include "base/console.h"
#include "base/secretFile.h"
#include "base/stop.h"
#include "config/config.h"
#include "config/count.h"
#include "config/settings.h"
#include "databases/connection.h"
#include "databases/errors.h"
#include "databases/result.h"
#include "databases/rows.h"

namespace databases {

Handle* Db = nullptr;
size_t connections = 1;
// Never destroyed, like the handles: a vector destroyed at exit would leave them unreachable.
std::vector<Handle*>& Lanes = *new std::vector<Handle*>;

namespace {
constexpr const char* kPrepareFailed = "初始化数据库失败，请检查数据库配置是否正确！";
constexpr const char* kReadablePasswordText =
    "warning: config.yaml holds datasource.password and others may read it: give the file mode "
    "0600 (or 0640), or move the password to datasource.passwordFile";
}  // namespace

// An open result. While `owner` is set it is the one result still streaming on the owner's
// connection, and the owner finishes it before sending anything else.
struct Rows::State {
  ResultReader reader;
  Handle::Impl* owner = nullptr;
  std::string sql;
  bool ended = false;
  bool broken = false;  // ended by a failure, told by `error`
  std::string error;

  // The rows read by Buffer(), column by column.
  struct Column {
    bool binary = false;
    std::vector<double> values;  // binary DOUBLE columns
    std::string text;            // the other columns: every value's bytes, one after another
    std::vector<uint64_t> ends;  // the end of each row's value in `text`
    std::vector<bool> nulls;
    mutable std::string scratch;  // the text of a binary value asked for by Get()
  };
  struct Buffered {
    std::vector<Column> columns;
    size_t rows = 0;
    size_t next = 0;  // the row after the current one
    size_t bytes = 0;
  };
  std::unique_ptr<Buffered> buffered;
};

// A restart of the server (down for a second or two) must cost no more than the statement in
// flight, and an outage that lasts must not hold the run up by more than this in all.
constexpr std::chrono::seconds kOutageBudget{5};

struct Handle::Impl {
  Params params;
  std::unique_ptr<Connection> conn;
  Rows::State* open = nullptr;
  OutageWait outage{kOutageBudget};

  ~Impl() {
    if (open) Detach(open);
  }

  void Detach(Rows::State* s) {
    s->ended = true;
    s->owner = nullptr;
    if (open == s) open = nullptr;
  }

  // Called when a result has ended: a failure while rows were read ends it in silence, but
  // decides what is left usable.
  void Ended(Rows::State* s, ResultReader::Step step) {
    if (step == ResultReader::Step::kFailed) {
      s->broken = true;
      s->error = conn ? conn->ResultErrorText(s->reader.statement()) : kInvalidConnection;
    }
    if (step == ResultReader::Step::kFailed && conn) {
      if (IsClientError(s->reader.failure()))
        conn.reset();
      else
        conn->Forget(s->sql);
    } else if (step == ResultReader::Step::kEnd && conn && !s->reader.SkipMoreResults()) {
      conn.reset();
    }
    Detach(s);
  }

  // Reads the open result to its end.
  void Finish() {
    if (!open) return;
    Rows::State* s = open;
    ResultReader::Step step;
    do {
      step = s->reader.Next();
    } while (step == ResultReader::Step::kRow);
    Ended(s, step);
  }

  // A usable connection: the idle one when the server has not closed it, else a new one; at most
  // three attempts in all. When the server does not take a new connection (it is restarting, or
  // gone), the next attempt waits until it accepts again, within the outage's budget.
  bool Connect(std::string* err) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!conn) {
        bool not_taken = false;
        const auto started = std::chrono::steady_clock::now();
        conn = Connection::Open(params, err, &not_taken);
        if (!conn) {
          if (!not_taken) return false;
          outage.Spend(std::chrono::steady_clock::now() - started);
          if (attempt == 2 || !Connection::WaitForServer(params, &outage)) return false;
          continue;
        }
        outage.End();
      }
      if (!conn->ClosedByServer()) return true;
      conn.reset();
    }
    *err = kInvalidConnection;
    return false;
  }

  // Prepares (or reuses) and executes `sql` with text parameters. On success the result, if the
  // statement has one, is open in *s and is the handle's open result.
  bool Run(std::string_view sql, const std::vector<std::string>& args, Rows::State* s,
           std::string* err) {
    Finish();
    if (!Connect(err)) return false;
    std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
    std::vector<unsigned long> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      lengths[i] = static_cast<unsigned long>(args[i].size());
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(args[i].data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
    MYSQL_STMT* stmt = conn->Prepared(sql);
    if (!stmt) {
      // A text new on this connection: prepared and executed in one round trip.
      bool broken = false;
      stmt = conn->PrepareAndExecute(sql, binds.data(), static_cast<unsigned int>(args.size()),
                                     err, &broken);
      if (!stmt) {
        if (broken) conn.reset();
        return false;
      }
    } else {
      unsigned long wanted = mysql_stmt_param_count(stmt);
      if (wanted != args.size()) {
        *err = ParameterCountText(wanted, args.size());
        return false;
      }
      if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
        *err = conn->ErrorText(stmt);
        conn->Forget(sql);
        return false;
      }
      if (mysql_stmt_execute(stmt) != 0) {
        unsigned int number = mysql_stmt_errno(stmt);
        *err = conn->StatementErrorText(stmt);
        // The statement went out; after a client-side failure the connection's state is unknown.
        if (IsClientError(number)) conn.reset();
        return false;
      }
    }
    s->sql.assign(sql);
    if (mysql_stmt_field_count(stmt) == 0) {
      s->ended = true;
      return true;
    }
    if (!s->reader.Start(stmt)) {
      // The result cannot be read, nor left unread on the connection.
      *err = conn->ErrorText(stmt);
      conn.reset();
      return false;
    }
    s->owner = this;
    open = s;
    return true;
  }
};

Rows::Rows() = default;

Rows::~Rows() {
  if (state_ && state_->owner) state_->owner->Finish();
}

Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->owner) state_->owner->Finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Rows::Next() {
  if (state_ && state_->buffered) {
    State::Buffered& b = *state_->buffered;
    if (b.next < b.rows) {
      ++b.next;
      return true;
    }
    if (state_->ended || !state_->owner) {
      b.next = b.rows + 1;  // past the end: no current row
      return false;
    }
    // Buffered in part: the rest streams from the open result.
    state_->buffered.reset();
  }
  if (!state_ || state_->ended || !state_->owner) return false;
  ResultReader::Step step = state_->reader.Next();
  if (step == ResultReader::Step::kRow) return true;
  state_->owner->Ended(state_.get(), step);
  return false;
}

bool Rows::Broken(std::string* err) const {
  if (!state_ || !state_->broken) return false;
  *err = state_->error;
  return true;
}

size_t Rows::ColumnCount() const {
  if (state_ && state_->buffered) return state_->buffered->columns.size();
  return state_ ? state_->reader.ColumnCount() : 0;
}

Value Rows::Get(size_t col) const {
  if (state_ && state_->buffered) {
    const State::Buffered& b = *state_->buffered;
    if (b.next == 0 || b.next > b.rows || col >= b.columns.size()) return std::nullopt;
    const size_t row = b.next - 1;
    const State::Column& c = b.columns[col];
    if (c.nulls[row]) return std::nullopt;
    if (c.binary) {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, c.values[row]);
      c.scratch.assign(buf, res.ptr);
      return std::string_view(c.scratch);
    }
    const uint64_t begin = row == 0 ? 0 : c.ends[row - 1];
    return std::string_view(c.text).substr(begin, c.ends[row] - begin);
  }
  if (!state_ || state_->ended) return std::nullopt;
  return state_->reader.Get(col);
}

bool Rows::GetFloat64(size_t col, double* out) const {
  if (state_ && state_->buffered) {
    const State::Buffered& b = *state_->buffered;
    if (b.next == 0 || b.next > b.rows || col >= b.columns.size()) return false;
    const State::Column& c = b.columns[col];
    if (!c.binary) return ReadFloat64(Get(col), out);
    if (c.nulls[b.next - 1]) return false;
    *out = c.values[b.next - 1];
    return true;
  }
  if (!state_ || state_->ended) return false;
  return state_->reader.GetFloat64(col, out);
}

bool Rows::Buffer(size_t limit) {
  if (!state_ || state_->ended || !state_->owner) return true;
  ResultReader& reader = state_->reader;
  // Buffered in part before: the rows read now go after those.
  std::unique_ptr<State::Buffered> b = std::move(state_->buffered);
  if (!b) {
    b = std::make_unique<State::Buffered>();
    b->columns.resize(reader.ColumnCount());
    for (size_t i = 0; i < b->columns.size(); ++i) b->columns[i].binary = reader.IsBinaryDouble(i);
  }
  ResultReader::Step step = ResultReader::Step::kRow;
  while (b->bytes < limit && (step = reader.Next()) == ResultReader::Step::kRow) {
    for (size_t i = 0; i < b->columns.size(); ++i) {
      State::Column& c = b->columns[i];
      if (c.binary) {
        double v = 0;
        const bool ok = reader.GetFloat64(i, &v);
        c.values.push_back(v);
        c.nulls.push_back(!ok);
        b->bytes += sizeof(double);
      } else {
        Value v = reader.Get(i);
        if (v) c.text.append(*v);
        c.ends.push_back(c.text.size());
        c.nulls.push_back(!v);
        b->bytes += sizeof(uint64_t) + (v ? v->size() : 0);
      }
    }
    ++b->rows;
  }
  const bool whole = step != ResultReader::Step::kRow;
  if (whole) state_->owner->Ended(state_.get(), step);
  state_->buffered = std::move(b);
  return whole;
}

size_t Rows::BufferedBytes() const {
  return state_ && state_->buffered ? state_->buffered->bytes : 0;
}

Handle::Handle() : impl_(new Impl) {}

Handle::~Handle() = default;

std::unique_ptr<Handle> Handle::Prepare(const Params& params) {
  if (params.dbname.find('/') != std::string::npos) return nullptr;
  // The client library takes C strings: a NUL byte would silently cut a setting short and log in
  // with other values than the configured ones.
  for (const std::string* s : {&params.host, &params.port, &params.dbname, &params.username,
                               &params.password, &params.tls_ca, &params.tls_cert, &params.tls_key})
    if (s->find('\0') != std::string::npos) return nullptr;
  std::unique_ptr<Handle> handle(new Handle);
  handle->impl_->params = params;
  return handle;
}

bool Handle::Exec(std::string_view sql, std::string* err) {
  Rows rows;
  rows.state_.reset(new Rows::State);
  if (!impl_->Run(sql, {}, rows.state_.get(), err)) return false;
  impl_->Finish();
  return true;
}

bool Handle::Query(std::string_view sql, const std::vector<std::string>& params, Rows* rows,
                   std::string* err) {
  Rows result;
  result.state_.reset(new Rows::State);
  if (!impl_->Run(sql, params, result.state_.get(), err)) return false;
  *rows = std::move(result);
  return true;
}

bool Handle::QueryRow(std::string_view sql, const std::vector<std::string>& params,
                      std::vector<std::optional<std::string>>* row, std::string* err) {
  Rows rows;
  if (!Query(sql, params, &rows, err)) return false;
  err->clear();
  if (!rows.Next()) return false;
  row->clear();
  for (size_t i = 0; i < rows.ColumnCount(); ++i) {
    Value v = rows.Get(i);
    row->push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
  }
  return true;  // the rest is drained when `rows` goes
}

void Init() {
  Params params;
  params.host = config::Config.GetString(config::Key("datasource.host"));
  params.port = config::Config.GetString(config::Key("datasource.port"));
  params.dbname = config::Config.GetString(config::Key("datasource.dbname"));
  params.username = config::Config.GetString(config::Key("datasource.username"));
  params.password = config::Config.GetString(config::Key("datasource.password"));
  // Kept by the handles only (and wiped here once they have their copies).
  config::Config.Forget(config::Key("datasource.password"));
  // Existing installations keep working, told once.
  if (!params.password.empty() && (config::Config.file_mode() & S_IROTH) != 0)
    base::WriteAll(STDERR_FILENO, std::string(kReadablePasswordText) + "\n");

  std::string err;
  // A setting of its own that cannot be used: the preparation's message, then what is wrong.
  if (!ReadSecuritySettings(&params, &err)) base::Stop(kPrepareFailed, "database", err);
  // The library takes C strings: the password would be cut short at the NUL.
  if (params.password.find('\0') != std::string::npos)
    base::Stop(kPrepareFailed, "database", "datasource.password: holds a NUL byte");

  std::unique_ptr<Handle> handle = Handle::Prepare(params);
  // The further connections take the same parameters, so they are prepared before the
  // password goes: each handle keeps its own copy, to log in again after a lost connection.
  std::vector<std::unique_ptr<Handle>> more;
  if (handle)
    while (more.size() + 1 < connections) more.push_back(Handle::Prepare(params));
  base::Wipe(&params.password);
  if (!handle) base::Stop(kPrepareFailed, "database");
  if (!handle->Exec("show tables", &err)) base::Stop("数据库连接失败，请检查！" + err, "database");
  Db = handle.release();
  Lanes.push_back(Db);
  for (auto& h : more) Lanes.push_back(h.release());
}

void InitConnections() {
  connections = config::CountSetting(config::Key("datasource.connections"), kMaxConnections);
}

}  // namespace databases
