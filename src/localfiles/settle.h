// Whether a backup file is finished. No system call says so: the database's
// own job, or a copy from another machine, may still be writing a ".bak"
// when a run starts, and an archive of it as it stands holds a truncated
// file that the ledger then keeps from ever being packed again. So a file
// counts as settled only when
//   - no other program holds it open for writing (Windows; POSIX cannot tell),
//   - two looks at least `recheck_ms` apart saw the same size and time, and
//   - its time is at least `quiet_seconds` in the past, or the run itself
//     has seen it unchanged that long (a time in the future, from a writer
//     whose clock runs ahead, proves nothing).
//
// Everything here is pure but SettleWatch::Look, which examines the file;
// the caller supplies both clocks, so tests drive them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/files.h"

namespace kestrune {

struct SettleRule {
  int64_t quiet_seconds = 30;  // [Setup] SettleSeconds
  int64_t recheck_ms = 1000;   // the shortest span between two looks that count
  int wait_minutes = 30;       // [Setup] SettleWaitMinutes: how long a run waits for a file
};

// Why a file is not settled yet, for the run log ("" when it is): from its
// latest look, how long the run has seen it that way, and the wall clock.
std::string UnsettledReason(const files::FileLook& look, int64_t unchanged_ms, int64_t now_unix_ns,
                            const SettleRule& rule);

// The looks a run takes at its backup files, and since when each has shown
// what it shows now. Time is a steady clock in milliseconds, the caller's.
class SettleWatch {
 public:
  // Looks at `path` now; a change of size or time starts its quiet span
  // again. Throws when the file cannot be examined.
  const files::FileLook& Look(const std::string& path, int64_t steady_ms);
  // Whether `path` was looked at; and how long it has shown its latest look.
  bool Seen(const std::string& path) const { return looks_.count(path) != 0; }
  int64_t UnchangedMs(const std::string& path, int64_t steady_ms) const;
  // The latest look (the file must have been looked at).
  const files::FileLook& Latest(const std::string& path) const { return looks_.at(path).look; }

 private:
  struct Entry {
    files::FileLook look;
    int64_t since_ms = 0;  // first seen as `look`
  };
  std::map<std::string, Entry> looks_;
};

// Why a file packed from `before` no longer is what was packed, now that
// packing is over ("" when nothing changed).
std::string ChangedWhilePacked(const files::FileLook& before, const files::FileLook& after);

}  // namespace kestrune
