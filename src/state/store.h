#pragma once

// The run state: what earlier runs of the job examined and what they still owe, kept in one
// SQLite file so that a periodic run reads only new readings and sends only new warnings.
//
// What the file holds (version 1):
//   meta     the owner's name, the version and the settings that change what the rules raise;
//   marks    per window examined (device, probe, and a task's start and end texts or the default
//            window): the time of the newest reading examined;
//   devices  per device: whether the warning about its missing save interval has been sent;
//   owed     warnings whose request got no reply, with their text and when they were first sent.
//
// What is durable when: nothing is written outside Open() and Commit(). Each Commit() is one
// transaction, synchronous (the file is synced before it returns), so after it returns its whole
// batch survives a kill of the process or a power loss, and a kill before that leaves the file
// as the last Commit() left it. Open() holds the file for the life of the object (an exclusive
// lock that SQLite keeps): a second process opening the same file is refused until then.
//
// A file that is not one of ours, of another version, or corrupt is left as it was: Open() fails
// without writing to it. One thread at a time; the caller serialises Commit() and Prune().

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "state/sqlite.h"

namespace state {

// A window: a probe of a device over one of its tasks, or over the default window.
struct WindowKey {
  std::string sn;
  std::string probe;
  bool task = false;
  std::string start;  // the task's texts; empty for the default window
  std::string end;
};

// The one text that stands for a window in the in-memory maps.
std::string Encode(const WindowKey& key);

struct Owed {
  int64_t id = 0;  // the row; 0 until stored
  std::string sn;
  int64_t probe = 0;
  std::string name;    // the device name it was printed under
  std::string remark;  // the warning text
  int64_t since = 0;   // Unix seconds of its first sending
};

// What one Commit() writes.
struct Batch {
  std::vector<std::pair<WindowKey, std::string>> marks;  // window, newest reading's time text
  std::vector<std::pair<std::string, bool>> devices;     // serial, save-interval warning sent
  std::vector<Owed> owedNew;
  std::vector<int64_t> owedDone;  // rows answered at last
  bool empty() const {
    return marks.empty() && devices.empty() && owedNew.empty() && owedDone.empty();
  }
};

class Store {
 public:
  enum class Opened { kOk, kBusy, kUnusable };

  // Opens (or creates) the state at `path` and loads it. `settings` is the text of the settings
  // that change what the rules raise: when the file holds other settings, its marks and device
  // flags are cleared (the owed warnings stay owed) and *changed says so. kBusy: another process
  // holds the file. kUnusable: *why tells the reason; nothing was written and the object is
  // unusable.
  Opened Open(const std::string& path, const std::string& settings, std::string* why,
              bool* changed);

  // What Open() loaded.
  const std::unordered_map<std::string, std::string>& marks() const { return marks_; }
  const std::unordered_map<std::string, bool>& devices() const { return devices_; }
  const std::vector<Owed>& owed() const { return owed_; }

  // Deletes the owed warnings first sent before `since` (Unix seconds) and from the loaded list;
  // their number in *dropped.
  bool DropOwedBefore(int64_t since, uint64_t* dropped, std::string* err);

  // Writes `batch` in one transaction; new owed rows get their ids. False with the library's
  // text in *err, and then nothing of the batch is kept.
  bool Commit(Batch& batch, std::string* err);

  // Deletes the marks and device flags loaded by Open() whose window or device is not among
  // `windows` (Encode() texts) and `devices`, in one transaction.
  bool Prune(const std::unordered_set<std::string>& windows,
             const std::unordered_set<std::string>& devices, std::string* err);

 private:
  bool Load(std::string* err);
  bool InTransaction(const std::function<bool(std::string*)>& body, std::string* err);

  Database db_;
  std::unordered_map<std::string, std::string> marks_;
  std::unordered_map<std::string, WindowKey> markKeys_;  // Encode() text -> key, for Prune()
  std::unordered_map<std::string, bool> devices_;
  std::vector<Owed> owed_;
};

}  // namespace state
