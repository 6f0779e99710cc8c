/*
 * Keeps window marks, device flags and owed warnings in one SQLite file that a single run holds at
 * a time. Open() locks the file, creates or checks its tables and loads the rows into memory; it
 * must succeed before the other methods are used. DropOwedBefore(), Commit() and Prune() then each
 * change the file in one transaction, so a failure leaves it as it was before the call. Commit()
 * and Prune() do not touch the loaded maps, which go on showing what Open() found.
 */
#include "state/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/reason.h"

namespace state {

namespace {

constexpr std::string_view kApp = "equipment-monitoring state";
constexpr std::string_view kVersion = "1";

// The key of marks is the whole WindowKey, so a window has at most one mark. The table owed keeps
// its rowid, unlike the others: Commit() reads the id of a new row from it.
constexpr std::string_view kSchema =
    "create table meta(key text primary key, value text not null) without rowid;"
    "create table marks(sn text not null, probe text not null, task integer not null,"
    " start text not null, end text not null, mark text not null,"
    " primary key(sn, probe, task, start, end)) without rowid;"
    "create table devices(sn text primary key, unset integer not null) without rowid;"
    "create table owed(id integer primary key, sn text not null, probe integer not null,"
    " name text not null, remark text not null, since integer not null);";

// A path whose components are not all named (a//b, a/, an empty text) is refused rather than
// read as some other file.
bool EmptyComponent(const std::string& path) {
  if (path.empty() || path.back() == '/') return true;
  return path.find("//") != std::string::npos;
}

}  // namespace

// The NULs keep neighbouring fields apart: without them sn "AB" with probe "C" and sn "A" with
// probe "BC" would give the same text. The task letter is always one byte and needs no separator,
// and the last field needs none either. Two different keys give different texts as long as no
// field contains a NUL.
std::string Encode(const WindowKey& key) {
  std::string out;
  out.reserve(key.sn.size() + key.probe.size() + key.start.size() + key.end.size() + 5);
  out.append(key.sn).push_back('\0');
  out.append(key.probe).push_back('\0');
  out.push_back(key.task ? 't' : 'd');
  out.append(key.start).push_back('\0');
  out.append(key.end);
  return out;
}

Store::Opened Store::Open(const std::string& path, const std::string& settings, std::string* why,
                          bool* changed) {
  *changed = false;
  if (EmptyComponent(path)) {
    *why = "the path has an empty component";
    return Opened::kUnusable;
  }
  // A failing stat, as for a file that does not exist yet, is no refusal here: the open below
  // creates the file or gives the reason.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    return Opened::kUnusable;
  }
  if (!db_.Open(path, why)) return Opened::kUnusable;
  // SQLite falls back to reading only when it may not write, so a successful open does not yet
  // show that marks can be kept.
  if (db_.ReadOnly()) {
    *why = "read-only";
    return Opened::kUnusable;
  }
  std::string err;
  // The lock is taken by the first write transaction and kept until the connection closes, so
  // that a second run on the same file is told at once instead of interleaving its commits.
  if (!db_.Exec("pragma locking_mode=exclusive", &err) || !db_.Exec("begin exclusive", &err)) {
    // Told apart from the other failures, and without a text in *why: the file may be in order and
    // merely held by another connection.
    if (db_.ErrorCode() == SQLITE_BUSY) return Opened::kBusy;
    *why = err;
    return Opened::kUnusable;
  }
  // From here to the commit everything is one transaction, so the rollback also removes a
  // half-made schema. The reason arrives as a finished copy, taken before the rollback can replace
  // the connection's error text.
  auto fail = [&](std::string reason) {
    std::string ignored;
    db_.Exec("rollback", &ignored);
    *why = std::move(reason);
    return Opened::kUnusable;
  };
  Statement tables;
  if (!tables.Prepare(db_, "select count(*) from sqlite_master", &err)) return fail(err);
  if (tables.Step() != 1) return fail(db_.Error());
  // The count is read under the lock, so two runs starting on the same new file cannot both find
  // it empty and create the tables.
  if (tables.Int(0) == 0) {
    // A new (or empty) file: ours from now on.
    Statement put;
    if (!db_.Exec(kSchema, &err) ||
        !put.Prepare(db_, "insert into meta values ('app', ?1), ('version', ?2), ('settings', ?3)",
                     &err))
      return fail(err);
    put.BindText(1, kApp);
    put.BindText(2, kVersion);
    put.BindText(3, settings);
    if (put.Step() != 0) return fail(db_.Error());
  } else {
    // The checks run from identity to version to content, so a foreign file is refused before any
    // of its tables is changed.
    Statement meta;
    if (!meta.Prepare(db_, "select key, value from meta", &err))
      return fail("not an equipment-monitoring state (" + err + ")");
    std::unordered_map<std::string, std::string> values;
    int step = 0;
    while ((step = meta.Step()) == 1) values[meta.Text(0)] = meta.Text(1);
    if (step < 0) return fail(db_.Error());
    // A missing key reads as empty text through operator[], which differs from kApp, so a meta
    // table without that row is refused as well.
    if (values["app"] != kApp) return fail("not an equipment-monitoring state");
    if (values["version"] != kVersion)
      return fail("state version " + values["version"] + ", this program keeps version " +
                  std::string(kVersion));
    Statement check;
    if (!check.Prepare(db_, "pragma quick_check", &err)) return fail(err);
    // quick_check gives the single row "ok" or rows that describe problems; the first row is
    // enough to decide.
    if (check.Step() != 1) return fail(db_.Error());
    if (check.Text(0) != "ok") return fail("corrupt: " + check.Text(0));
    // The settings are compared as whole text, so any difference clears the marks. Clearing them
    // and storing the new settings commit together: a kill in between cannot leave old marks under
    // new settings.
    if (values["settings"] != settings) {
      // Marks and flags were made under other settings; owed warnings are owed whatever.
      Statement put;
      if (!db_.Exec("delete from marks; delete from devices;", &err) ||
          !put.Prepare(db_, "update meta set value = ?1 where key = 'settings'", &err))
        return fail(err);
      put.BindText(1, settings);
      if (put.Step() != 0) return fail(db_.Error());
      *changed = true;
    }
  }
  // Loading comes after the clearing above, so marks made under other settings never reach memory.
  if (!Load(&err)) return fail(err);
  if (!db_.Exec("commit", &err)) return fail(err);
  return Opened::kOk;
}

bool Store::Load(std::string* err) {
  Statement marks;
  if (!marks.Prepare(db_, "select sn, probe, task, start, end, mark from marks", err)) return false;
  int step = 0;
  while ((step = marks.Step()) == 1) {
    // The columns are selected in the order of WindowKey's members, which this initializer relies
    // on.
    WindowKey key{marks.Text(0), marks.Text(1), marks.Int(2) != 0, marks.Text(3), marks.Text(4)};
    // Encoded before the key is moved into markKeys_. Both maps use this text as their key: marks_
    // answers lookups, and markKeys_ keeps the separate fields that Prune() needs for its delete.
    std::string text = Encode(key);
    marks_[text] = marks.Text(5);
    markKeys_[text] = std::move(key);
  }
  if (step < 0) {
    *err = db_.Error();
    return false;
  }
  Statement devices;
  if (!devices.Prepare(db_, "select sn, unset from devices", err)) return false;
  while ((step = devices.Step()) == 1) devices_[devices.Text(0)] = devices.Int(1) != 0;
  if (step < 0) {
    *err = db_.Error();
    return false;
  }
  Statement owed;
  // Ordered by id, so warnings come back in the order in which they were stored.
  if (!owed.Prepare(db_, "select id, sn, probe, name, remark, since from owed order by id", err))
    return false;
  while ((step = owed.Step()) == 1)
    owed_.push_back(
        {owed.Int(0), owed.Text(1), owed.Int(2), owed.Text(3), owed.Text(4), owed.Int(5)});
  if (step < 0) {
    *err = db_.Error();
    return false;
  }
  return true;
}

// Runs the body between begin and commit, and rolls back when either the body or the commit fails.
// The body must put its reason in *err; the rollback's own error goes elsewhere so that it cannot
// overwrite that reason. Calls must not be nested, since SQLite refuses a begin inside a
// transaction.
bool Store::InTransaction(const std::function<bool(std::string*)>& body, std::string* err) {
  if (!db_.Exec("begin immediate", err)) return false;
  if (body(err) && db_.Exec("commit", err)) return true;
  std::string ignored;
  db_.Exec("rollback", &ignored);
  return false;
}

// The limit itself is kept: with since = 100, a warning from 90 is dropped and one from 100 stays,
// so *dropped is 1. The count comes from the loaded list, which Commit() does not extend, so it
// matches the file only before new warnings are committed. It holds only when the result is true.
bool Store::DropOwedBefore(int64_t since, uint64_t* dropped, std::string* err) {
  *dropped = 0;
  for (const Owed& o : owed_)
    if (o.since < since) ++*dropped;
  if (*dropped == 0) return true;
  const bool ok = InTransaction(
      [&](std::string* e) {
        Statement del;
        if (!del.Prepare(db_, "delete from owed where since < ?1", e)) return false;
        del.BindInt(1, since);
        if (del.Step() == 0) return true;
        *e = db_.Error();
        return false;
      },
      err);
  if (!ok) return false;
  // Memory follows the file only after the commit, so after a failure both still hold the same
  // warnings.
  std::erase_if(owed_, [&](const Owed& o) { return o.since < since; });
  return true;
}

// Writes the whole batch or nothing. The batch is not const because each new owed warning receives
// its row id here; those ids are valid only when the result is true, since a rollback takes the
// rows away again.
bool Store::Commit(Batch& batch, std::string* err) {
  if (batch.empty()) return true;
  return InTransaction(
      [&](std::string* e) {
        auto stepped = [&](Statement& s) {
          // The error text is read before the reset, and the reset happens on failure too, so the
          // statement is ready for the next row either way.
          const bool done = s.Step() == 0;
          if (!done) *e = db_.Error();
          s.Reset();
          return done;
        };
        if (!batch.marks.empty()) {
          Statement put;
          // A window that already has a row gets it replaced, so its old mark is gone once the
          // batch commits.
          if (!put.Prepare(db_, "insert or replace into marks values (?1, ?2, ?3, ?4, ?5, ?6)", e))
            return false;
          for (const auto& [key, mark] : batch.marks) {
            put.BindText(1, key.sn);
            put.BindText(2, key.probe);
            put.BindInt(3, key.task ? 1 : 0);
            put.BindText(4, key.start);
            put.BindText(5, key.end);
            put.BindText(6, mark);
            if (!stepped(put)) return false;
          }
        }
        if (!batch.devices.empty()) {
          Statement put;
          if (!put.Prepare(db_, "insert or replace into devices values (?1, ?2)", e)) return false;
          for (const auto& [sn, unset] : batch.devices) {
            put.BindText(1, sn);
            put.BindInt(2, unset ? 1 : 0);
            if (!stepped(put)) return false;
          }
        }
        if (!batch.owedNew.empty()) {
          Statement put;
          if (!put.Prepare(db_,
                           "insert into owed (sn, probe, name, remark, since) values (?1, ?2, ?3, "
                           "?4, ?5)",
                           e))
            return false;
          for (Owed& o : batch.owedNew) {
            put.BindText(1, o.sn);
            put.BindInt(2, o.probe);
            put.BindText(3, o.name);
            put.BindText(4, o.remark);
            put.BindInt(5, o.since);
            if (!stepped(put)) return false;
            // Must directly follow its insert: the next one on this connection changes the value.
            // The id is what a later batch lists in owedDone to delete the row.
            o.id = sqlite3_last_insert_rowid(db_.get());
          }
        }
        if (!batch.owedDone.empty()) {
          Statement del;
          if (!del.Prepare(db_, "delete from owed where id = ?1", e)) return false;
          // An id with no row deletes nothing and still counts as done.
          for (int64_t id : batch.owedDone) {
            del.BindInt(1, id);
            if (!stepped(del)) return false;
          }
        }
        return true;
      },
      err);
}

// Compares the rows loaded by Open() with what this run saw; `windows` holds Encode() texts,
// `devices` serials. With A and B loaded and B and C seen, only A is deleted, and C, committed
// during the run, is not considered. Empty sets would delete every loaded row, so the sets must be
// complete before the call.
bool Store::Prune(const std::unordered_set<std::string>& windows,
                  const std::unordered_set<std::string>& devices, std::string* err) {
  // Pointers into the loaded maps are enough, as nothing here changes those maps.
  std::vector<const WindowKey*> goneWindows;
  for (const auto& [text, key] : markKeys_)
    if (!windows.contains(text)) goneWindows.push_back(&key);
  std::vector<const std::string*> goneDevices;
  for (const auto& [sn, unset] : devices_)
    if (!devices.contains(sn)) goneDevices.push_back(&sn);
  if (goneWindows.empty() && goneDevices.empty()) return true;
  return InTransaction(
      [&](std::string* e) {
        Statement delMark, delDevice;
        if (!delMark.Prepare(db_,
                             "delete from marks where sn = ?1 and probe = ?2 and task = ?3 and "
                             "start = ?4 and end = ?5",
                             e) ||
            !delDevice.Prepare(db_, "delete from devices where sn = ?1", e))
          return false;
        // The encoded text is not stored in the table, so a row is found by its five separate
        // fields.
        for (const WindowKey* key : goneWindows) {
          delMark.BindText(1, key->sn);
          delMark.BindText(2, key->probe);
          delMark.BindInt(3, key->task ? 1 : 0);
          delMark.BindText(4, key->start);
          delMark.BindText(5, key->end);
          if (delMark.Step() != 0) {
            *e = db_.Error();
            return false;
          }
          delMark.Reset();
        }
        for (const std::string* sn : goneDevices) {
          delDevice.BindText(1, *sn);
          if (delDevice.Step() != 0) {
            *e = db_.Error();
            return false;
          }
          delDevice.Reset();
        }
        return true;
      },
      err);
}

}  // namespace state
